// A model seen only through its model cells, for the tests and the fuzz
// entry: renderings of it take the path that builds model cells, whose
// output the emulator-cell path must match byte for byte.
#pragma once

#include "core/screen/model.h"

namespace vormel::screen {

class CellsOnly final : public Model, public WrappedScrollback {
 public:
  explicit CellsOnly(Model& m) : m_(m) {}
  std::tuple<int, int, bool> Cursor() const override { return m_.Cursor(); }
  void Feed(std::string_view bytes) override { m_.Feed(bytes); }
  bool InAltScreen() const override { return m_.InAltScreen(); }
  void Reset() override { m_.Reset(); }
  void Resize(int cols, int rows) override { m_.Resize(cols, rows); }
  std::vector<Row> Screen() const override { return m_.Screen(); }
  std::vector<Row> Scrollback(int n) const override { return m_.Scrollback(n); }
  std::uint64_t ScrolledRows() const override { return m_.ScrolledRows(); }
  std::pair<int, int> Size() const override { return m_.Size(); }
  bool Wrapped(int row) const override { return m_.Wrapped(row); }
  WriteState Writing() const override { return m_.Writing(); }
  std::pair<std::vector<Row>, std::vector<bool>> ScrollbackWrapped(int n) const override {
    return dynamic_cast<const WrappedScrollback&>(m_).ScrollbackWrapped(n);
  }

 private:
  Model& m_;
};

}  // namespace vormel::screen
