// Writes xml_escape.txt: encoding/xml's EscapeText of each input below, the
// escape the property lists use, one "<input hex> <output hex>" a line. Run
// from daemon/internal/service_unit:
//
//	go run testdata/gen/main.go > testdata/xml_escape.txt
//
// Made with Debian's Go 1.19 on linux/amd64.
package main

import (
	"bytes"
	"encoding/hex"
	"encoding/xml"
	"fmt"
)

func main() {
	inputs := []string{
		"",
		"plain /usr/local/vormel/bin/vormeld-guard",
		`a"b'c&d<e>f`,
		"tab\there\nline\rcr",
		"&lt; stays escaped once",
		"\u00e9\u3000\U0001F600",
		"\xff\xfe bad bytes",
		"\xe2\x82 truncated",
		"\x00\x01\x08\x0b\x0c\x1f controls",
		"\ufffd real replacement",
		"\ufffe\uffff non-characters",
		"\ud7ff\ue000 edges",
		"\xed\xa0\x80 surrogate",
		"\xc0\x80 overlong",
		"\u0085\u2028\u2029",
		"]]> end marker",
	}
	for _, in := range inputs {
		var b bytes.Buffer
		if err := xml.EscapeText(&b, []byte(in)); err != nil {
			panic(err)
		}
		fmt.Printf("%s %s\n", hex.EncodeToString([]byte(in)), hex.EncodeToString(b.Bytes()))
	}
}
