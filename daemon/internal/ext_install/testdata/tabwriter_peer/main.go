// The column aligner the listing's table must match: Go's text/tabwriter
// with no minimum width, padding 2, spaces and no flags. Each input is read
// from standard input and written aligned to standard output; inputs are
// separated by a NUL byte and so are the outputs.
package main

import (
	"bufio"
	"bytes"
	"io"
	"os"
	"text/tabwriter"
)

func main() {
	in, err := io.ReadAll(os.Stdin)
	if err != nil {
		panic(err)
	}
	out := bufio.NewWriter(os.Stdout)
	for i, text := range bytes.Split(in, []byte{0}) {
		if i > 0 {
			out.WriteByte(0)
		}
		w := tabwriter.NewWriter(out, 0, 8, 2, ' ', 0)
		w.Write(text)
		w.Flush()
	}
	out.Flush()
}
