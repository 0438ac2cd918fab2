// The server side of an smux version-1 session as Debian's packaged smux
// runs it, over bytes a test hands it on standard input: it accepts every
// stream and reads each to its end. Once the stream named on the command
// line is accepted (the peer opens it after everything else), it waits for
// the earlier streams to end and prints one line per stream in the order
// they were accepted: "stream <id> <hex data, or - for none> <eof|error>", then "done".
// If the session ends first it prints "ended <error>" instead.
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"io"
	"os"
	"strconv"
	"sync"
	"time"

	"github.com/xtaci/smux"
)

type conn struct {
	io.Reader
	io.Writer
}

func (conn) Close() error { return nil }

type result struct {
	id   uint32
	data []byte
	eof  bool
}

func main() {
	last, err := strconv.ParseUint(os.Args[1], 10, 32)
	if err != nil {
		fmt.Println("usage: smux_server <last stream id>")
		os.Exit(2)
	}
	cfg := smux.DefaultConfig()
	cfg.KeepAliveInterval = time.Hour
	cfg.KeepAliveTimeout = 2 * time.Hour
	sess, err := smux.Server(conn{bufio.NewReader(os.Stdin), io.Discard}, cfg)
	if err != nil {
		fmt.Println("ended", err)
		return
	}
	var wg sync.WaitGroup
	var results []*result
	for {
		s, err := sess.AcceptStream()
		if err != nil {
			fmt.Println("ended", err)
			return
		}
		if s.ID() == uint32(last) {
			break
		}
		r := &result{id: s.ID()}
		results = append(results, r)
		wg.Add(1)
		go func(s *smux.Stream, r *result) {
			defer wg.Done()
			buf := make([]byte, 4096)
			for {
				n, err := s.Read(buf)
				r.data = append(r.data, buf[:n]...)
				if err != nil {
					r.eof = err == io.EOF
					return
				}
			}
		}(s, r)
	}
	wg.Wait()
	for _, r := range results {
		end := "error"
		if r.eof {
			end = "eof"
		}
		data := hex.EncodeToString(r.data)
		if data == "" {
			data = "-"
		}
		fmt.Printf("stream %d %s %s\n", r.id, data, end)
	}
	fmt.Println("done")
}
