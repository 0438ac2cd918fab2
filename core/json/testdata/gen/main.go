// Writes go_fixtures.json: what Go's encoding/json gives for the inputs the
// JSON tests compare against. Run from core/json:
//
//	go run testdata/gen/main.go > testdata/go_fixtures.json
//
// Made with Debian's Go 1.19; none of these outputs changed in later releases.
package main

import (
	"encoding/json"
	"math"
	"os"
	"strconv"
)

type syntaxCase struct {
	In  string `json:"in"`
	Err string `json:"err"`
}

type floatCase struct {
	Bits string `json:"bits"` // IEEE 754 bits, decimal
	Text string `json:"text"`
}

type roundTrip struct {
	In  string `json:"in"`
	Out string `json:"out"`
}

type lists struct {
	List  []string         `json:"list"`
	Bytes []byte           `json:"bytes"`
	Map   map[string]int64 `json:"map"`
}

func main() {
	var out struct {
		Syntax []syntaxCase `json:"syntax"`
		Floats []floatCase  `json:"floats"`
		Lists  []roundTrip  `json:"lists"`
	}
	for _, in := range []string{
		"", " ", "1.", "-", "1e", "1e+", "1E-", "-0.", "tru", "t", "fals", "nul", "n",
		`"`, `"abc`, `"\`, `"\u`, `"\u12`, `"\u12a`, `"\x`,
		"[", "[1", "[1,", "[1.", "[tru", "{", `{"a"`, `{"a":`, `{"a":1`, `{"a":1.`, `{"a":-`, `{"a`,
		"1.5", "0", "-0", "1e5", "123 ", "\t[]\n", "01", "1.e5", "+1", ".5", "[1,]", "{,}",
	} {
		var v interface{}
		c := syntaxCase{In: in}
		if err := json.Unmarshal([]byte(in), &v); err != nil {
			c.Err = err.Error()
		}
		out.Syntax = append(out.Syntax, c)
	}
	for _, f := range []float64{
		0, math.Copysign(0, -1), 1, -1, 0.5, 100, 1e20, 1e21, 1e-6, 1e-7, 123456.789,
		1 << 53, 1<<53 + 2, 1 << 60, -(1 << 60), 1 << 63, 1<<64 - 2048, 12345678901234567890,
		999999999999999868928, 1e22, 1e23, 5e-324, math.MaxFloat64, 0.1 + 0.2, 1.5e300, 2.5e-7,
		float64(9007199254740993), 123456789012345678,
	} {
		b, err := json.Marshal(f)
		if err != nil {
			panic(err)
		}
		out.Floats = append(out.Floats, floatCase{Bits: strconv.FormatUint(math.Float64bits(f), 10), Text: string(b)})
	}
	for _, in := range []string{
		`{"list":[],"bytes":"","map":{}}`,
		`{"list":null,"bytes":null,"map":null}`,
		`{}`,
		`{"list":["a"],"bytes":"AQI=","map":{"k":1}}`,
		`{"bytes":[]}`,
		`{"bytes":[1,2]}`,
	} {
		var l lists
		if err := json.Unmarshal([]byte(in), &l); err != nil {
			panic(err)
		}
		b, err := json.Marshal(l)
		if err != nil {
			panic(err)
		}
		out.Lists = append(out.Lists, roundTrip{In: in, Out: string(b)})
	}
	enc := json.NewEncoder(os.Stdout)
	enc.SetIndent("", "  ")
	enc.SetEscapeHTML(false)
	if err := enc.Encode(out); err != nil {
		panic(err)
	}
}
