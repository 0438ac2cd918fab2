// Parses each input line's argument list with Go's flag package and prints
// the outcome, so the tests can hold the command line's parser to it.
package main

import (
	"bufio"
	"encoding/json"
	"flag"
	"fmt"
	"io"
	"os"
	"strconv"
)

type flagDef struct {
	Name string `json:"name"`
	Kind string `json:"kind"`
	Def  string `json:"def"`
}

type input struct {
	Flags []flagDef `json:"flags"`
	Args  []string  `json:"args"`
}

type output struct {
	Err    string            `json:"err"`
	Values map[string]string `json:"values"`
	Rest   []string          `json:"rest"`
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	for in.Scan() {
		var c input
		if err := json.Unmarshal(in.Bytes(), &c); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
		fs := flag.NewFlagSet("t", flag.ContinueOnError)
		fs.SetOutput(io.Discard)
		get := map[string]func() string{}
		for _, d := range c.Flags {
			switch d.Kind {
			case "bool":
				b, _ := strconv.ParseBool(d.Def)
				p := fs.Bool(d.Name, b, "")
				get[d.Name] = func() string { return strconv.FormatBool(*p) }
			case "string":
				p := fs.String(d.Name, d.Def, "")
				get[d.Name] = func() string { return *p }
			case "int":
				n, _ := strconv.ParseInt(d.Def, 10, 64)
				p := fs.Int64(d.Name, n, "")
				get[d.Name] = func() string { return strconv.FormatInt(*p, 10) }
			}
		}
		out := output{Values: map[string]string{}, Rest: []string{}}
		if err := fs.Parse(c.Args); err != nil {
			out.Err = err.Error()
		} else {
			for name, g := range get {
				out.Values[name] = g()
			}
			out.Rest = append(out.Rest, fs.Args()...)
		}
		b, _ := json.Marshal(out)
		fmt.Println(string(b))
	}
}
