// Writes the hostile archives of the archive tests (hostile/*.tar.gz) and
// what a Go peer unpacking each one sees (hostile/want.json): the members in
// order and the error that ends the unpacking. The unpacking follows the
// folder-upload rules with Go's archive/tar and compress/gzip; the member
// function reads each file whole. Run from core/archive:
//
//	go run testdata/gen/main.go
//
// Made with Debian's Go 1.19; archive/tar's reader has not changed these
// results since.
package main

import (
	"archive/tar"
	"bytes"
	"compress/gzip"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"os"
	"path"
	"path/filepath"
	"strconv"
	"strings"
	"time"
)

const (
	maxEntries   = 10000
	maxFileBytes = 104857600
)

type member struct {
	Name string `json:"name"`
	Perm uint32 `json:"perm"`
	Dir  bool   `json:"dir"`
	Data []byte `json:"data"`
}

type result struct {
	File    string   `json:"file"`
	Members []member `json:"members"`
	Err     string   `json:"err"`
}

func unpack(src io.Reader) ([]member, error) {
	var got []member
	gz, err := gzip.NewReader(src)
	if err != nil {
		return got, fmt.Errorf("archive: gzip open: %w", err)
	}
	defer gz.Close()
	tr := tar.NewReader(gz)
	count := 0
	for {
		hdr, err := tr.Next()
		if err == io.EOF {
			return got, nil
		}
		if err != nil {
			return got, fmt.Errorf("archive: tar read: %w", err)
		}
		clean := path.Clean(hdr.Name)
		if strings.HasPrefix(clean, "/") || clean == "." || clean == ".." || strings.HasPrefix(clean, "../") {
			return got, fmt.Errorf("archive: unsafe tar entry %q", hdr.Name)
		}
		perm := uint32(hdr.Mode) & 0777
		switch hdr.Typeflag {
		case tar.TypeReg:
			if count >= maxEntries {
				return got, fmt.Errorf("archive: tar contains more than %d entries", maxEntries)
			}
			lr := &io.LimitedReader{R: tr, N: maxFileBytes + 1}
			data, err := io.ReadAll(lr)
			got = append(got, member{Name: clean, Perm: perm, Data: data})
			if err != nil {
				return got, err
			}
			if int64(len(data)) > maxFileBytes {
				return got, fmt.Errorf("archive: tar entry %q exceeds per-file byte limit (%d)", hdr.Name, maxFileBytes)
			}
			count++
		case tar.TypeDir:
			if count >= maxEntries {
				return got, fmt.Errorf("archive: tar contains more than %d entries", maxEntries)
			}
			got = append(got, member{Name: clean, Perm: perm, Dir: true})
			count++
		}
	}
}

// A raw header block: USTAR unless magic says otherwise.
type raw struct {
	name, link string
	flag       byte
	size       int64
	sizeField  []byte // replaces the size field when set
	mode       string
	magic      string // "ustar\x0000" (default), "gnu" or "v7"
	prefix     string
	badSum     bool
	gnuSparse  [][2]int64 // old GNU sparse map entries in the header
	extended   bool
	realSize   int64
}

func octal(b []byte, v int64) {
	s := strconv.FormatInt(v, 8)
	s = strings.Repeat("0", len(b)-1-len(s)) + s
	copy(b, s)
	b[len(b)-1] = 0
}

func (r raw) block() []byte {
	b := make([]byte, 512)
	copy(b[0:100], r.name)
	mode := r.mode
	if mode == "" {
		mode = "0000644"
	}
	copy(b[100:108], mode+"\x00")
	octal(b[108:116], 1000)
	octal(b[116:124], 1000)
	if r.sizeField != nil {
		copy(b[124:136], r.sizeField)
	} else {
		octal(b[124:136], r.size)
	}
	octal(b[136:148], 1700000000)
	b[156] = r.flag
	copy(b[157:257], r.link)
	switch r.magic {
	case "gnu":
		copy(b[257:265], "ustar  \x00")
		for i, e := range r.gnuSparse {
			octal(b[386+i*24:386+i*24+12], e[0])
			octal(b[386+i*24+12:386+i*24+24], e[1])
		}
		if r.extended {
			b[482] = 1
		}
		octal(b[483:495], r.realSize)
	case "v7":
	default:
		copy(b[257:265], "ustar\x0000")
		copy(b[345:500], r.prefix)
	}
	copy(b[148:156], "        ")
	var sum int64
	for _, c := range b {
		sum += int64(c)
	}
	if r.badSum {
		sum++
	}
	octal(b[148:155], sum)
	b[155] = ' '
	return b
}

func pad(data []byte) []byte {
	n := (512 - len(data)%512) % 512
	return append(append([]byte{}, data...), make([]byte, n)...)
}

// member data block(s) for a header of r with content data
func entry(r raw, data []byte) []byte {
	return append(r.block(), pad(data)...)
}

func paxRecords(kv ...string) []byte {
	var out []byte
	for i := 0; i+1 < len(kv); i += 2 {
		rec := " " + kv[i] + "=" + kv[i+1] + "\n"
		size := len(rec) + 1
		for len(strconv.Itoa(size))+len(rec) != size {
			size = len(strconv.Itoa(size)) + len(rec)
		}
		out = append(out, []byte(strconv.Itoa(size)+rec)...)
	}
	return out
}

func paxEntry(data []byte) []byte {
	return entry(raw{name: "PaxHeaders/x", flag: 'x', size: int64(len(data))}, data)
}

func end() []byte { return make([]byte, 1024) }

func cat(parts ...[]byte) []byte {
	var out []byte
	for _, p := range parts {
		out = append(out, p...)
	}
	return out
}

func file(name string, data string) []byte {
	return entry(raw{name: name, flag: '0', size: int64(len(data))}, []byte(data))
}

func main() {
	smuggled := cat(file("smuggled", "evil"), make([]byte, 1024-512-512))
	smuggled = smuggled[:1024]
	base256 := make([]byte, 12)
	base256[0] = 0x80
	base256[11] = 5
	negative := bytes.Repeat([]byte{0xff}, 12)
	bigPAX := paxRecords("comment", strings.Repeat("x", 1<<20))
	sparse1x0 := []byte("2\n0\n3\n8\n2\n")
	cases := []struct {
		name string
		tar  []byte
	}{
		{"reg-flag-with-slash", cat(entry(raw{name: "x/", flag: '0', size: 1024}, smuggled), file("visible", "v"), end())},
		{"nul-flag-with-slash", cat(entry(raw{name: "x/", flag: 0, size: 1024}, smuggled), file("visible", "v"), end())},
		{"nul-flag-file", cat(entry(raw{name: "old", flag: 0, size: 3}, []byte("abc")), end())},
		{"other-types-skipped", cat(
			entry(raw{name: "fifo", flag: '6'}, nil),
			entry(raw{name: "contig", flag: '7', size: 3}, []byte("abc")),
			entry(raw{name: "multi", flag: 'M', size: 3}, []byte("abc")),
			entry(raw{name: "zzz", flag: 'Z', size: 3}, []byte("abc")),
			entry(raw{name: "nine", flag: '9', size: 3}, []byte("abc")),
			entry(raw{name: "vol", flag: 'V', size: 3}, []byte("abc")),
			file("visible", "v"), end())},
		{"gnu-sparse-skipped", cat(
			entry(raw{name: "sparse", flag: 'S', size: 3, magic: "gnu", gnuSparse: [][2]int64{{0, 3}}, realSize: 10}, []byte("abc")),
			file("visible", "v"), end())},
		{"gnu-sparse-extended", cat(
			raw{name: "sparse", flag: 'S', size: 2, magic: "gnu", gnuSparse: [][2]int64{{0, 1}, {2, 0}, {3, 0}, {4, 0}}, extended: true, realSize: 10}.block(),
			func() []byte {
				b := make([]byte, 512)
				octal(b[0:12], 6)
				octal(b[12:24], 1)
				return b
			}(),
			pad([]byte("ab")),
			file("visible", "v"), end())},
		{"gnu-sparse-in-ustar", cat(entry(raw{name: "sparse", flag: 'S', size: 3}, []byte("abc")), file("visible", "v"), end())},
		{"pax-sparse-1x0-file", cat(
			paxEntry(paxRecords("GNU.sparse.major", "1", "GNU.sparse.minor", "0", "GNU.sparse.name", "holes", "GNU.sparse.realsize", "10")),
			entry(raw{name: "GNUSparseFile.0/holes", flag: '0', size: 512 + 5}, append(pad(sparse1x0), []byte("abcde")...)),
			file("visible", "v"), end())},
		{"pax-sparse-0x1-file", cat(
			paxEntry(paxRecords("GNU.sparse.numblocks", "1", "GNU.sparse.map", "4,2", "GNU.sparse.size", "8", "GNU.sparse.name", "holes")),
			entry(raw{name: "holes-stored", flag: '0', size: 2}, []byte("zz")),
			end())},
		{"pax-sparse-bad-map", cat(
			paxEntry(paxRecords("GNU.sparse.numblocks", "1", "GNU.sparse.map", "4,20", "GNU.sparse.size", "8")),
			entry(raw{name: "holes", flag: '0', size: 2}, []byte("zz")),
			end())},
		{"pax-sparse-unreferenced", cat(
			paxEntry(paxRecords("GNU.sparse.numblocks", "1", "GNU.sparse.map", "0,2", "GNU.sparse.size", "4")),
			entry(raw{name: "holes", flag: '0', size: 3}, []byte("abc")),
			end())},
		{"pax-name-with-nul", cat(paxEntry(paxRecords("path", "safe\x00../../etc/evil")), file("ignored", "x"), end())},
		{"pax-name-unsafe", cat(paxEntry(paxRecords("path", "a/../../evil")), file("ignored", "x"), end())},
		{"pax-size", cat(paxEntry(paxRecords("size", "5")), entry(raw{name: "five", flag: '0', size: 0}, []byte("12345")), end())},
		{"pax-bad-record", cat(paxEntry([]byte("8 path=x\n")), file("ignored", "x"), end())},
		{"pax-bad-size", cat(paxEntry(paxRecords("size", "-x")), file("ignored", "x"), end())},
		{"pax-too-long", cat(paxEntry(bigPAX), file("ignored", "x"), end())},
		{"global-header-unsafe", cat(entry(raw{name: "../global", flag: 'g', size: int64(len(paxRecords("comment", "c")))}, paxRecords("comment", "c")), file("visible", "v"), end())},
		{"global-header-path", cat(entry(raw{name: "pax_global_header", flag: 'g', size: int64(len(paxRecords("path", "../x")))}, paxRecords("path", "../x")), file("visible", "v"), end())},
		{"gnu-long-name-with-nul", cat(
			entry(raw{name: "././@LongLink", flag: 'L', size: 24, magic: "gnu"}, []byte("safe\x00../../etc/evil\x00\x00\x00\x00")),
			entry(raw{name: "short", flag: '0', size: 1, magic: "gnu"}, []byte("s")), end())},
		{"hard-link-size-ignored", cat(entry(raw{name: "link", link: "visible", flag: '1', size: 512}, file("afterlink", "a")[:512]), pad([]byte("a")), end())},
		{"dir-size-ignored", cat(entry(raw{name: "d", flag: '5', size: 512}, file("indir", "i")[:512]), pad([]byte("i")), end())},
		{"symlink", cat(entry(raw{name: "l", link: "/etc/passwd", flag: '2'}, nil), file("visible", "v"), end())},
		{"bad-checksum", cat(entry(raw{name: "bad", flag: '0', size: 1, badSum: true}, []byte("b")), end())},
		{"zero-then-header", cat(file("first", "f"), make([]byte, 512), file("second", "s"), end())},
		{"one-zero-block", cat(file("first", "f"), make([]byte, 512))},
		{"no-end-blocks", file("first", "f")},
		{"cut-in-header", cat(file("first", "f"), make([]byte, 100))[:512+512+100]},
		{"cut-in-padding", cat(file("first", "f"))[:512+1+10]},
		{"cut-in-data", cat(entry(raw{name: "cut", flag: '0', size: 600}, bytes.Repeat([]byte("c"), 600)))[:512+300]},
		{"base256-size", cat(entry(raw{name: "b256", flag: '0', sizeField: base256}, []byte("12345")), end())},
		{"negative-size", cat(entry(raw{name: "neg", flag: '0', sizeField: negative}, nil), end())},
		{"bad-octal-size", cat(entry(raw{name: "oct", flag: '0', sizeField: []byte("0000000009x\x00")}, nil), end())},
		{"ustar-prefix", cat(entry(raw{name: "name", prefix: "pre/fix", flag: '0', size: 1}, []byte("p")), end())},
		{"v7-header", cat(entry(raw{name: "v7file", flag: '0', size: 2, magic: "v7"}, []byte("v7")), end())},
		{"unsafe-names", cat(file("ok/../fine", "f"), file("../escape", "e"), end())},
		{"absolute-name", cat(file("/etc/x", "e"), end())},
		{"empty-name", cat(file("", "e"), end())},
		{"mode-bits", cat(entry(raw{name: "exec", flag: '0', size: 1, mode: "0104755"}, []byte("x")), entry(raw{name: "dir/", flag: '5', mode: "0000700"}, nil), end())},
	}
	if err := os.MkdirAll("testdata/hostile", 0755); err != nil {
		panic(err)
	}
	var results []result
	for _, c := range cases {
		var gzbuf bytes.Buffer
		zw, _ := gzip.NewWriterLevel(&gzbuf, gzip.BestCompression)
		zw.ModTime = time.Time{}
		zw.Write(c.tar)
		zw.Close()
		file := c.name + ".tar.gz"
		if err := os.WriteFile(filepath.Join("testdata/hostile", file), gzbuf.Bytes(), 0644); err != nil {
			panic(err)
		}
		members, err := unpack(bytes.NewReader(gzbuf.Bytes()))
		r := result{File: file, Members: members}
		if err != nil {
			r.Err = err.Error()
		}
		if r.Members == nil {
			r.Members = []member{}
		}
		results = append(results, r)
	}
	// Damaged gzip streams around whole archives: Go hands out what it
	// decompressed before the fault, the fault coming with the last bytes.
	var whole, truncated bytes.Buffer
	for _, c := range []struct {
		buf *bytes.Buffer
		tar []byte
	}{{&whole, cat(file("a", "aaa"), file("b", "bb"), end())}, {&truncated, cat(file("a", "aaa"), file("b", "bb"))}} {
		zw, _ := gzip.NewWriterLevel(c.buf, gzip.BestCompression)
		zw.Write(c.tar)
		zw.Close()
	}
	badCRC := append([]byte{}, whole.Bytes()...)
	badCRC[len(badCRC)-8] ^= 0xff
	badCRCCut := append([]byte{}, truncated.Bytes()...)
	badCRCCut[len(badCRCCut)-8] ^= 0xff
	extras := []struct{ name, data string }{
		{"not-gzip.tar.gz", "this is not gzip"},
		{"gzip-bad-checksum.tar.gz", string(badCRC)},
		{"gzip-bad-checksum-no-end-blocks.tar.gz", string(badCRCCut)},
		{"gzip-short-trailing-junk.tar.gz", truncated.String() + "junk"},
		{"gzip-long-trailing-junk.tar.gz", truncated.String() + "junk that is not gzip"},
		{"gzip-cut.tar.gz", whole.String()[:whole.Len()*2/3]},
		{"gzip-two-members.tar.gz", truncated.String() + whole.String()},
	}
	for _, extra := range extras {
		if err := os.WriteFile(filepath.Join("testdata/hostile", extra.name), []byte(extra.data), 0644); err != nil {
			panic(err)
		}
		members, err := unpack(strings.NewReader(extra.data))
		r := result{File: extra.name, Members: members}
		if err != nil {
			r.Err = err.Error()
		}
		if r.Members == nil {
			r.Members = []member{}
		}
		results = append(results, r)
	}
	out, err := json.MarshalIndent(results, "", "  ")
	if err != nil {
		panic(err)
	}
	if err := os.WriteFile("testdata/hostile/want.json", append(out, '\n'), 0644); err != nil {
		panic(err)
	}
	_ = errors.New

	// The writer's modification times: Go rounds to the nearest second.
	type mtime struct {
		Nanos  int64 `json:"nanos"` // after 1000 s
		Header int64 `json:"header"`
	}
	var times []mtime
	for _, ns := range []int64{0, 400000000, 499999999, 500000000, 600000000, 999999999} {
		var buf bytes.Buffer
		tw := tar.NewWriter(&buf)
		if err := tw.WriteHeader(&tar.Header{Name: "f", Mode: 0644, Typeflag: tar.TypeReg, ModTime: time.Unix(1000, ns)}); err != nil {
			panic(err)
		}
		tw.Close()
		v, err := strconv.ParseInt(strings.Trim(string(buf.Bytes()[136:148]), " \x00"), 8, 64)
		if err != nil {
			panic(err)
		}
		times = append(times, mtime{Nanos: ns, Header: v})
	}
	out, err = json.MarshalIndent(times, "", "  ")
	if err != nil {
		panic(err)
	}
	if err := os.WriteFile("testdata/pack_mtime.json", append(out, '\n'), 0644); err != nil {
		panic(err)
	}
}
