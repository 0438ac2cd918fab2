// A test HTTPS server on 127.0.0.1 for the download clients' tests. Usage:
//
//	https_server CERT KEY ROOT
//
// It prints "listening PORT" and serves until its standard input closes, at
// most 300 s and 10000 requests. Paths:
//
//	/files/P            the file ROOT/P, 200 (404 when absent)
//	/page/P             the file ROOT/P (empty when absent) with the header
//	                    lines of ROOT/P.headers ("Name: value"; "Status: N"
//	                    sets the status, 200 by default); 404 when neither
//	                    exists
//	/status/N/P         status N with a short body
//	/redirect/N/P       N hops of 302, then /files/P
//	/redirect-loop/P    302 to itself, forever
//	/plain/P            302 to http://127.0.0.1:PORT/files/P (no TLS)
//	/stall/P            200 with a few bytes, then nothing until the client leaves
package main

import (
	"crypto/tls"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"time"
)

func main() {
	if len(os.Args) != 4 {
		fmt.Fprintln(os.Stderr, "usage: https_server CERT KEY ROOT")
		os.Exit(2)
	}
	cert, err := tls.LoadX509KeyPair(os.Args[1], os.Args[2])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	root := os.Args[3]
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	port := ln.Addr().(*net.TCPAddr).Port
	var requests int64
	done := make(chan struct{})
	var once sync.Once
	stop := func() { once.Do(func() { close(done) }) }
	mux := http.NewServeMux()
	mux.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		if atomic.AddInt64(&requests, 1) > 10000 {
			stop()
			return
		}
		if r.Method != http.MethodGet {
			http.Error(w, "GET only", http.StatusMethodNotAllowed)
			return
		}
		parts := strings.SplitN(strings.TrimPrefix(r.URL.Path, "/"), "/", 3)
		switch parts[0] {
		case "files":
			rest := strings.TrimPrefix(r.URL.Path, "/files/")
			if strings.Contains(rest, "..") {
				http.NotFound(w, r)
				return
			}
			b, err := os.ReadFile(filepath.Join(root, rest))
			if err != nil {
				http.NotFound(w, r)
				return
			}
			w.WriteHeader(http.StatusOK)
			w.Write(b)
		case "page":
			rest := strings.TrimPrefix(r.URL.Path, "/page/")
			if strings.Contains(rest, "..") {
				http.NotFound(w, r)
				return
			}
			p := filepath.Join(root, rest)
			body, berr := os.ReadFile(p)
			hdr, herr := os.ReadFile(p + ".headers")
			if berr != nil && herr != nil {
				http.NotFound(w, r)
				return
			}
			code := http.StatusOK
			for _, line := range strings.Split(string(hdr), "\n") {
				k, v, ok := strings.Cut(line, ":")
				if !ok {
					continue
				}
				k, v = strings.TrimSpace(k), strings.TrimSpace(v)
				if k == "Status" {
					code, _ = strconv.Atoi(v)
					continue
				}
				w.Header().Add(k, v)
			}
			w.WriteHeader(code)
			w.Write(body)
		case "status":
			n, _ := strconv.Atoi(parts[1])
			w.WriteHeader(n)
			if n != http.StatusNoContent {
				io.WriteString(w, `{"channel":"production","extensions":[]}`)
			}
		case "redirect":
			n, _ := strconv.Atoi(parts[1])
			rest := ""
			if len(parts) > 2 {
				rest = parts[2]
			}
			if n <= 0 {
				http.Redirect(w, r, "/files/"+rest, http.StatusFound)
				return
			}
			http.Redirect(w, r, fmt.Sprintf("/redirect/%d/%s", n-1, rest), http.StatusFound)
		case "redirect-loop":
			http.Redirect(w, r, r.URL.Path, http.StatusFound)
		case "plain":
			rest := strings.TrimPrefix(r.URL.Path, "/plain/")
			http.Redirect(w, r, fmt.Sprintf("http://127.0.0.1:%d/files/%s", port, rest), http.StatusFound)
		case "stall":
			w.WriteHeader(http.StatusOK)
			io.WriteString(w, "{")
			w.(http.Flusher).Flush()
			select {
			case <-r.Context().Done():
			case <-done:
			case <-time.After(120 * time.Second):
			}
		default:
			http.NotFound(w, r)
		}
	})
	srv := &http.Server{Handler: mux, TLSConfig: &tls.Config{Certificates: []tls.Certificate{cert}},
		ReadHeaderTimeout: 10 * time.Second, ErrorLog: log.New(io.Discard, "", 0)}
	go func() {
		io.Copy(io.Discard, os.Stdin)
		stop()
	}()
	go srv.ServeTLS(ln, "", "")
	fmt.Printf("listening %d\n", port)
	select {
	case <-done:
	case <-time.After(300 * time.Second):
	}
	os.Exit(0)
}
