// Writes go_fixtures.json: what a Go peer makes of the records the protocol
// tests compare: notice fields read into interface{} values and written back,
// the size a field map measures, records without "v", an init line with an
// empty args list, permission reply bodies read with a streaming
// decoder, and harness lists read and written back. Run from core/protocol:
//
//	go run testdata/gen/main.go > testdata/go_fixtures.json
//
// Made with Debian's Go 1.19; these results are the same in later releases.
// The records here carry only the members that matter; Go type names are
// printed with this program's package name, "main.", which the fixture
// rewrites to "protocol.".
package main

import (
	"encoding/json"
	"fmt"
	"math"
	"os"
	"strings"
)

type NotifyPublishRequest struct {
	Topic   string                 `json:"topic"`
	Subject string                 `json:"subject"`
	Fields  map[string]interface{} `json:"fields,omitempty"`
	TTLS    int64                  `json:"ttl_s,omitempty"`
}

type Versioned struct {
	V int `json:"v"`
}

type InitLine struct {
	Kind string   `json:"kind"`
	Ext  string   `json:"ext,omitempty"`
	Op   string   `json:"op,omitempty"`
	Args []string `json:"args,omitempty"`
}

type PermissionReply struct {
	Type    string `json:"type"`
	ID      string `json:"id"`
	Option  string `json:"option,omitempty"`
	Refused bool   `json:"refused,omitempty"`
}

type HarnessInfo struct {
	Harness string `json:"harness"`
	State   string `json:"state"`
}

type HarnessListResponse struct {
	Harnesses []HarnessInfo `json:"harnesses"`
}

type roundTrip struct {
	In  string `json:"in"`
	Out string `json:"out"`
	Err string `json:"err"`
}

func errText(err error) string {
	if err == nil {
		return ""
	}
	return strings.ReplaceAll(err.Error(), "main.", "protocol.")
}

func main() {
	var out struct {
		Fields       []roundTrip `json:"fields"`
		FieldsSize   []roundTrip `json:"fields_size"`
		Unsupported  []string    `json:"unsupported"`
		Version      []roundTrip `json:"version"`
		InitLines    []roundTrip `json:"init_lines"`
		Permission   []roundTrip `json:"permission"`
		HarnessLists []roundTrip `json:"harness_lists"`
	}
	for _, in := range []string{
		`{"topic":"x.t","subject":"s:a","fields":{"a":1.0,"b":1e2,"c":1E+2,"e":0.50,"f":100000000000000000000000}}`,
		`{"topic":"x.t","subject":"s:a","fields":{"z":-0,"y":-0.0,"x":0.0,"w":-1.5e-7,"v":1152921504606846976}}`,
		`{"topic":"x.t","subject":"s:a","fields":{"big":1e400,"ok":1}}`,
		`{"topic":"x.t","subject":"s:a","fields":{"s":"1.0","b":true,"n":null,"l":[1.0,2e0],"o":{"k":3.00,"b":1,"a":{"z":1,"y":2}}}}`,
		`{"topic":"x.t","subject":"s:a","fields":{}}`,
	} {
		var r NotifyPublishRequest
		err := json.Unmarshal([]byte(in), &r)
		b, merr := json.Marshal(r)
		if merr != nil {
			panic(merr)
		}
		out.Fields = append(out.Fields, roundTrip{In: in, Out: string(b), Err: errText(err)})
	}
	// The measure of the size check: the field map's own encoding.
	for _, lit := range []string{"1e20", "1", "1.5", "123456789012345678901"} {
		var parts []string
		for i := 0; i < 100; i++ {
			parts = append(parts, fmt.Sprintf(`"k%02d":%s`, i, lit))
		}
		in := "{" + strings.Join(parts, ",") + "}"
		var m map[string]interface{}
		if err := json.Unmarshal([]byte(in), &m); err != nil {
			panic(err)
		}
		b, err := json.Marshal(m)
		if err != nil {
			panic(err)
		}
		out.FieldsSize = append(out.FieldsSize, roundTrip{In: in, Out: fmt.Sprint(len(b))})
	}
	for _, f := range []float64{math.Inf(1), math.Inf(-1), math.NaN()} {
		_, err := json.Marshal(map[string]interface{}{"f": f})
		out.Unsupported = append(out.Unsupported, errText(err))
	}
	for _, in := range []string{`{}`, `{"v":1}`, `{"v":null}`, `{"V":2}`} {
		var v Versioned
		err := json.Unmarshal([]byte(in), &v)
		out.Version = append(out.Version, roundTrip{In: in, Out: fmt.Sprint(v.V), Err: errText(err)})
	}
	for _, in := range []string{
		`{"kind":"ext","ext":"e","op":"call","args":[]}`,
		`{"kind":"ext","ext":"e","op":"call","args":["a"]}`,
		`{"kind":"ext","ext":"e","op":"call","args":null}`,
		`{"kind":"ext","ext":"e","op":"call"}`,
	} {
		var l InitLine
		err := json.Unmarshal([]byte(in), &l)
		b, _ := json.Marshal(l)
		out.InitLines = append(out.InitLines, roundTrip{In: in, Out: string(b), Err: errText(err)})
	}
	for _, in := range []string{
		"", " \n", "{", `{"type":`, "tru", "1.", "123abc", "123", `"str"`, "[1] [2]", `{"type" 1}`, "nul}",
		`{"type":"permission_reply","id":"x","option":"a"} `, `{"type":"permission_reply"}x`,
	} {
		var r PermissionReply
		dec := json.NewDecoder(strings.NewReader(in))
		err := dec.Decode(&r)
		out.Permission = append(out.Permission, roundTrip{In: in, Err: errText(err)})
	}
	for _, in := range []string{
		`{"harnesses":[]}`,
		`{"harnesses":null}`,
		`{}`,
		`{"harnesses":[{"harness":"p/a","state":"running"}]}`,
	} {
		var r HarnessListResponse
		err := json.Unmarshal([]byte(in), &r)
		b, _ := json.Marshal(r)
		out.HarnessLists = append(out.HarnessLists, roundTrip{In: in, Out: string(b), Err: errText(err)})
	}
	// What harness.ls answers when nothing is kept: a list made empty.
	b, _ := json.Marshal(HarnessListResponse{Harnesses: []HarnessInfo{}})
	out.HarnessLists = append(out.HarnessLists, roundTrip{In: "", Out: string(b)})
	enc := json.NewEncoder(os.Stdout)
	enc.SetIndent("", "  ")
	enc.SetEscapeHTML(false)
	if err := enc.Encode(out); err != nil {
		panic(err)
	}
}
