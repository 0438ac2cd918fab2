// The listing of installed extensions: the copies an account can use, the
// refusals, and where each copy's launch agents are placed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>

#include "core/unicode/utf8.h"
#include "daemon/internal/ext_install/installer.h"

namespace vormel::ext_install {

namespace {

constexpr std::size_t kMaxTemplateBytes = 1024 * 1024;

// A regular file's bytes, read without following a final link and bounded:
// a template is a small property list.
std::optional<std::string> ReadPlaced(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string body;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || body.size() + static_cast<std::size_t>(std::max<ssize_t>(n, 0)) > kMaxTemplateBytes) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return body;
}

// Go's text/tabwriter with no minimum width, spaces, no flags.
class Aligner {
 public:
  explicit Aligner(std::size_t padding) : padding_(padding) { lines_.emplace_back(); }

  std::string Run(std::string_view text) {
    bool escaped = false;
    for (const char ch : text) {
      if (static_cast<unsigned char>(ch) == 0xff) {
        // Escaped text is taken as it stands, tabs and all; the escapes
        // themselves do not count.
        Count();
        cell_.text += ch;
        escaped = !escaped;
        continue;
      }
      if (escaped) {
        cell_.text += ch;
        segment_ += ch;
        continue;
      }
      switch (ch) {
        case '\t':
        case '\v':
        case '\n':
        case '\f': {
          const std::size_t cells = TerminateCell();
          if (ch == '\n' || ch == '\f') {
            lines_.emplace_back();
            // A line of one cell does not shape the lines after it.
            if (ch == '\f' || cells == 1) Flush();
          }
          break;
        }
        default: cell_.text += ch; segment_ += ch;
      }
    }
    if (!cell_.text.empty()) TerminateCell();
    Flush();
    return std::move(out_);
  }

 private:
  struct Cell {
    std::string text;
    std::size_t width = 0;
  };

  // Widths are counted in runes, one stretch of text at a time.
  void Count() {
    cell_.width += unicode::RuneCount(segment_);
    segment_.clear();
  }

  std::size_t TerminateCell() {
    Count();
    lines_.back().push_back(std::move(cell_));
    cell_ = Cell{};
    return lines_.back().size();
  }

  void Flush() {
    Format(0, lines_.size());
    lines_.clear();
    lines_.emplace_back();
  }

  void Pad(std::size_t textw, std::size_t cellw) {
    if (cellw > textw) out_.append(cellw - textw, ' ');
  }

  void WriteLines(std::size_t line0, std::size_t line1) {
    for (std::size_t i = line0; i < line1; i++) {
      const auto& line = lines_[i];
      for (std::size_t j = 0; j < line.size(); j++) {
        const Cell& c = line[j];
        if (!c.text.empty()) out_ += c.text;
        if (j < widths_.size()) Pad(c.width, widths_[j]);
      }
      if (i + 1 != lines_.size()) out_ += '\n';
    }
  }

  void Format(std::size_t line0, std::size_t line1) {
    const std::size_t column = widths_.size();
    for (std::size_t t = line0; t < line1; t++) {
      if (column + 1 >= lines_[t].size()) continue;
      // A column block begins here: the lines before it are written.
      WriteLines(line0, t);
      line0 = t;
      std::size_t width = 0;
      for (; t < line1; t++) {
        if (column + 1 >= lines_[t].size()) break;
        width = std::max(width, lines_[t][column].width + padding_);
      }
      widths_.push_back(width);
      Format(line0, t);
      widths_.pop_back();
      line0 = t;
    }
    WriteLines(line0, line1);
  }

  std::size_t padding_;
  std::vector<std::vector<Cell>> lines_;
  std::vector<std::size_t> widths_;
  Cell cell_;
  std::string segment_;  // the cell's text since its width was last counted
  std::string out_;
};

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string AlignColumns(std::string_view text, std::size_t padding) { return Aligner(padding).Run(text); }

ext_agent::Templates PlacedTemplates(const extension::Installed& copy) {
  const std::string dir = copy.FilesDir();
  return [dir](std::string_view name) -> errors::Result<std::optional<std::string>> {
    if (!extension::IsSafePath(name)) return std::nullopt;
    return ReadPlaced(dir + "/" + std::string(name));
  };
}

Row Installer::CopyRow(const ext_registry::Account& a, std::string_view scope, std::string_view state,
                       const extension::Installed& copy) const {
  Row row{copy.name, copy.version, std::string(scope), std::string(state), {}};
  auto trust = TrustFor(scope, a);
  if (!trust) return row;
  auto checked = copy.Check(*trust);
  // A copy that fails its check is still listed, with its agents found from
  // the templates as placed.
  const ext_agent::Vars vars = ext_agent::VarsFor(scope, a.home, a.uid, machine_agents_dir, vormeld_bin, vormel_bin);
  if (auto agents =
          checked ? ext_agent::Locate(*checked, vars) : ext_agent::Locate(copy.manifest, PlacedTemplates(copy), vars)) {
    for (const auto& ag : *agents) row.agents.push_back(ag.path);
  }
  return row;
}

Row Installer::RefusalRow(const ext_registry::Account& a, const ext_registry::Refusal& r) const {
  if (errors::Is(r.err, ext_registry::ErrNotEnabled)) {
    if (auto copy = roots.Machine().Get(r.name)) {
      return CopyRow(a, extension::kScopeMachine, "installed, not enabled for " + a.name, *copy);
    }
  }
  return Row{r.name.empty() ? "-" : r.name, "-", r.scope, "refused: " + r.err.Text(), {}};
}

std::vector<Row> Installer::Rows(const ext_registry::Account& a) const {
  auto [uses, refusals] = roots.Enabled(a);
  std::vector<Row> rows;
  for (const auto& u : uses) {
    rows.push_back(CopyRow(a, u.scope, u.scope == extension::kScopeMachine ? "enabled" : "own copy", u.installed));
  }
  for (const auto& r : refusals) rows.push_back(RefusalRow(a, r));
  std::stable_sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) { return x.name < y.name; });
  return rows;
}

void WriteRows(std::ostream& w, const std::vector<Row>& rows) {
  if (rows.empty()) {
    w << "no box extensions installed\n";
    return;
  }
  std::string text = "NAME\tVERSION\tSCOPE\tSTATE\n";
  for (const auto& r : rows) text += r.name + "\t" + r.version + "\t" + r.scope + "\t" + r.state + "\n";
  w << AlignColumns(text, 2);
  w.flush();
}

void WritePlain(std::ostream& w, const std::vector<Row>& rows, std::string_view scope) {
  for (const auto& r : rows) {
    if (r.scope != scope || r.version == "-") continue;
    w << r.name << "\t" << r.version << "\t" << r.scope << "\t" << Join(r.agents, "\t") << "\n";
  }
}

}  // namespace vormel::ext_install
