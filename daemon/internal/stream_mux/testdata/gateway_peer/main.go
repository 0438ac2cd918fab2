// A gateway as the daemon meets it: it listens on a unix socket, takes the
// daemon's connection, optionally reads the register frame, and then runs
// the client side of an smux version-1 session over it, opening streams.
// The tests drive it with one command per line on standard input and read
// one answer per line on standard output. Built by the tests with Debian's
// packaged smux, offline.
package main

import (
	"bufio"
	"encoding/binary"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"

	"github.com/xtaci/smux"
)

var out = bufio.NewWriter(os.Stdout)
var outMu sync.Mutex

func say(format string, args ...interface{}) {
	outMu.Lock()
	defer outMu.Unlock()
	fmt.Fprintf(out, format+"\n", args...)
	out.Flush()
}

func fail(format string, args ...interface{}) {
	say("fail "+format, args...)
	os.Exit(1)
}

// pattern gives stream i's byte at offset n, so both ends can check data
// without holding it.
func pattern(i, n int) byte { return byte((n*7 + i*13 + n/251) & 0xff) }

func fill(i, from int, b []byte) {
	for k := range b {
		b[k] = pattern(i, from+k)
	}
}

func frame(payload []byte) []byte {
	b := make([]byte, 4+len(payload))
	binary.BigEndian.PutUint32(b, uint32(len(payload)))
	copy(b[4:], payload)
	return b
}

func readFrame(r io.Reader) ([]byte, error) {
	var n [4]byte
	if _, err := io.ReadFull(r, n[:]); err != nil {
		return nil, err
	}
	b := make([]byte, binary.BigEndian.Uint32(n[:]))
	_, err := io.ReadFull(r, b)
	return b, err
}

type peer struct {
	mu       sync.Mutex
	sessions []*smux.Session
	conns    []net.Conn
	gates    []*gate
	held     []*smux.Stream
}

// gate is the daemon's connection as the session reads it: while paused,
// nothing more is read from it (writes go on), so the daemon's side of the
// link fills up as with a gateway that stopped reading.
type gate struct {
	net.Conn
	mu     sync.Mutex
	cond   *sync.Cond
	paused bool
}

func newGate(c net.Conn) *gate {
	g := &gate{Conn: c}
	g.cond = sync.NewCond(&g.mu)
	return g
}

func (g *gate) Read(b []byte) (int, error) {
	g.mu.Lock()
	for g.paused {
		g.cond.Wait()
	}
	g.mu.Unlock()
	return g.Conn.Read(b)
}

func (g *gate) set(paused bool) {
	g.mu.Lock()
	g.paused = paused
	g.mu.Unlock()
	g.cond.Broadcast()
}

// hold opens count streams, writes the same bytes on each and keeps them
// open, unread, until release.
func (p *peer) hold(s *smux.Session, count int, b []byte) {
	for i := 0; i < count; i++ {
		st, err := s.OpenStream()
		if err != nil {
			say("open-error %v", err)
			return
		}
		if len(b) > 0 {
			if _, err := st.Write(b); err != nil {
				say("write-error %v", err)
				return
			}
		}
		p.mu.Lock()
		p.held = append(p.held, st)
		p.mu.Unlock()
	}
	say("held %d", count)
}

// release closes the held streams and says how many of them the daemon
// ended (within wait each).
func (p *peer) release(wait time.Duration) {
	p.mu.Lock()
	held := p.held
	p.held = nil
	p.mu.Unlock()
	ended := 0
	for _, st := range held {
		st.SetReadDeadline(time.Now().Add(wait))
		var b [1]byte
		if _, err := st.Read(b[:]); err == io.EOF {
			ended++
		}
		st.Close()
	}
	say("released %d %d", len(held), ended)
}

func (p *peer) session(k string) *smux.Session {
	i, err := strconv.Atoi(k)
	if err != nil {
		fail("bad session %q", k)
	}
	p.mu.Lock()
	defer p.mu.Unlock()
	if i >= len(p.sessions) {
		fail("no session %d", i)
	}
	return p.sessions[i]
}

// accept takes daemon connections for as long as the peer runs.
func (p *peer) accept(ln net.Listener, register bool) {
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		if register {
			f, err := readFrame(c)
			if err != nil {
				fail("register frame: %v", err)
			}
			say("register %x", frame(f))
		}
		g := newGate(c)
		s, err := smux.Client(g, smux.DefaultConfig())
		if err != nil {
			fail("smux client: %v", err)
		}
		p.mu.Lock()
		p.sessions = append(p.sessions, s)
		p.conns = append(p.conns, c)
		p.gates = append(p.gates, g)
		i := len(p.sessions) - 1
		p.mu.Unlock()
		say("session %d", i)
	}
}

// exchange writes the header frame and payload on a new stream, then reads
// until the daemon ends its half and prints what came back.
func exchange(s *smux.Session, header, payload string) {
	st, err := s.OpenStream()
	if err != nil {
		say("open-error %v", err)
		return
	}
	defer st.Close()
	if _, err := st.Write(append(frame([]byte(header)), payload...)); err != nil {
		say("write-error %v", err)
		return
	}
	b, err := io.ReadAll(st)
	if err != nil {
		say("read-error %v", err)
		return
	}
	say("reply %s", strconv.Quote(string(b)))
}

// echo opens n streams at once, each sending size bytes of its pattern
// while reading the echo back, and checks every byte.
func echo(s *smux.Session, n, size int) {
	var wg sync.WaitGroup
	errs := make(chan error, n)
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			st, err := s.OpenStream()
			if err != nil {
				errs <- err
				return
			}
			defer st.Close()
			go func() {
				buf := make([]byte, 32768)
				for sent := 0; sent < size; {
					k := len(buf)
					if size-sent < k {
						k = size - sent
					}
					fill(i, sent, buf[:k])
					if _, err := st.Write(buf[:k]); err != nil {
						return
					}
					sent += k
				}
			}()
			buf := make([]byte, 65536)
			for got := 0; got < size; {
				k, err := st.Read(buf)
				if err != nil {
					errs <- fmt.Errorf("stream %d at %d: %v", i, got, err)
					return
				}
				for j := 0; j < k; j++ {
					if buf[j] != pattern(i, got+j) {
						errs <- fmt.Errorf("stream %d: byte %d differs", i, got+j)
						return
					}
				}
				got += k
			}
		}(i)
	}
	wg.Wait()
	close(errs)
	for err := range errs {
		say("echo-error %v", err)
		return
	}
	say("echo-ok %d", n)
}

// halfClose: the daemon answers and ends its half; this side reads to the
// end and only then sends more, which the daemon must still receive.
func halfClose(s *smux.Session) {
	st, err := s.OpenStream()
	if err != nil {
		fail("open: %v", err)
	}
	if _, err := st.Write([]byte("ping")); err != nil {
		fail("write: %v", err)
	}
	b, err := io.ReadAll(st)
	if err != nil {
		fail("read: %v", err)
	}
	if _, err := st.Write([]byte("after-fin")); err != nil {
		fail("write after fin: %v", err)
	}
	// Let the data go out before this side's FIN, which smux sends at once.
	time.Sleep(50 * time.Millisecond)
	st.Close()
	say("half %s", strconv.Quote(string(b)))
}

// flood opens a stream, writes the header frame and payload, then pushes
// size more bytes in the background as fast as the link takes them, while
// reading whatever comes back until the daemon ends its half or the stream
// fails. It answers at once; "flooded <bytes written> <bytes read>
// <how reading ended>" follows when both are over.
func flood(s *smux.Session, header, payload string, size int) {
	st, err := s.OpenStream()
	if err != nil {
		say("open-error %v", err)
		return
	}
	if _, err := st.Write(append(frame([]byte(header)), payload...)); err != nil {
		say("write-error %v", err)
		return
	}
	say("flooding")
	go func() {
		defer st.Close()
		wrote := make(chan int, 1)
		go func() {
			buf := make([]byte, 32768)
			for i := range buf {
				buf[i] = 'f'
			}
			sent := 0
			for sent < size {
				k := len(buf)
				if size-sent < k {
					k = size - sent
				}
				n, err := st.Write(buf[:k])
				sent += n
				if err != nil {
					break
				}
			}
			wrote <- sent
		}()
		got, err := io.Copy(io.Discard, st)
		end := "eof"
		if err != nil && err != io.EOF {
			end = err.Error()
		}
		say("flooded %d %d %s", <-wrote, got, strconv.Quote(end))
	}()
}

// fetch opens a stream, writes the header frame and payload, and reads
// size bytes; "fetched <nanoseconds>" counts from the open.
func fetch(s *smux.Session, header, payload string, size int) {
	start := time.Now()
	st, err := s.OpenStream()
	if err != nil {
		say("open-error %v", err)
		return
	}
	defer st.Close()
	if _, err := st.Write(append(frame([]byte(header)), payload...)); err != nil {
		say("write-error %v", err)
		return
	}
	if err := readN(st, size); err != nil {
		say("read-error %v", err)
		return
	}
	say("fetched %d", time.Since(start).Nanoseconds())
}

func readN(r io.Reader, size int) error {
	buf := make([]byte, 65536)
	for got := 0; got < size; {
		k, err := r.Read(buf)
		if err != nil {
			return err
		}
		got += k
	}
	return nil
}

// pings does count one-byte round trips on c; "pinged <nanoseconds>".
func pings(c io.ReadWriter, count int) {
	b := []byte{'k'}
	start := time.Now()
	for i := 0; i < count; i++ {
		if _, err := c.Write(b); err != nil {
			say("write-error %v", err)
			return
		}
		if _, err := io.ReadFull(c, b); err != nil {
			say("read-error %v", err)
			return
		}
	}
	say("pinged %d", time.Since(start).Nanoseconds())
}

// hellos opens count streams at once, each sending its header and one
// handshake hello, and sorts the first frame each gets back: an auth.result
// with ok, one with an error (counted by text), or none at all (eof, error).
func hellos(s *smux.Session, header, hello string, count int) {
	var wg sync.WaitGroup
	var mu sync.Mutex
	seen := map[string]int{}
	for i := 0; i < count; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			what := "open-error"
			if st, err := s.OpenStream(); err == nil {
				what = "eof"
				if _, err := st.Write(append(frame([]byte(header)), frame([]byte(hello))...)); err != nil {
					what = "write-error"
				} else if b, err := readFrame(st); err == nil {
					what = "other"
					if strings.Contains(string(b), `"kind":"auth.result"`) {
						what = "result"
					}
				}
				st.Close()
			}
			mu.Lock()
			seen[what]++
			mu.Unlock()
		}()
	}
	wg.Wait()
	say("hellos result=%d other=%d eof=%d write-error=%d open-error=%d", seen["result"], seen["other"],
		seen["eof"], seen["write-error"], seen["open-error"])
}

// tunnel listens on a unix socket path and carries each connection made
// to it over a stream of its own that begins with the header frame, both
// ways, so that a test can speak to the daemon through the link as a plain
// client would. Either direction's end closes both.
func tunnel(s *smux.Session, header, path string) {
	ln, err := net.Listen("unix", path)
	if err != nil {
		say("listen-error %v", err)
		return
	}
	go func() {
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			go func() {
				defer c.Close()
				st, err := s.OpenStream()
				if err != nil {
					return
				}
				defer st.Close()
				if _, err := st.Write(frame([]byte(header))); err != nil {
					return
				}
				done := make(chan struct{}, 2)
				go func() { io.Copy(st, c); done <- struct{}{} }()
				go func() { io.Copy(c, st); done <- struct{}{} }()
				<-done
			}()
		}
	}()
	say("tunnel")
}

// sink opens one stream and reads size bytes the daemon writes on it.
func sink(s *smux.Session, size int) {
	st, err := s.OpenStream()
	if err != nil {
		fail("open: %v", err)
	}
	defer st.Close()
	buf := make([]byte, 65536)
	for got := 0; got < size; {
		k, err := st.Read(buf)
		if err != nil {
			fail("sink at %d: %v", got, err)
		}
		got += k
	}
	say("sunk %d", size)
}

// opens opens count streams one after another, each waiting for the
// daemon's one-byte answer, and reports the nanoseconds taken.
func opens(s *smux.Session, count int) {
	start := time.Now()
	b := make([]byte, 1)
	for i := 0; i < count; i++ {
		st, err := s.OpenStream()
		if err != nil {
			fail("open: %v", err)
		}
		if _, err := st.Write([]byte{'x'}); err != nil {
			fail("write: %v", err)
		}
		if _, err := io.ReadFull(st, b); err != nil {
			fail("read: %v", err)
		}
		st.Close()
	}
	say("opened %d", time.Since(start).Nanoseconds())
}

func socketPair() (net.Conn, net.Conn) {
	fds, err := syscall.Socketpair(syscall.AF_UNIX, syscall.SOCK_STREAM, 0)
	if err != nil {
		fail("socketpair: %v", err)
	}
	mk := func(fd int) net.Conn {
		f := os.NewFile(uintptr(fd), "pair")
		c, err := net.FileConn(f)
		if err != nil {
			fail("fileconn: %v", err)
		}
		f.Close()
		return c
	}
	return mk(fds[0]), mk(fds[1])
}

// goToGo measures smux against itself in this process over a unix socket
// pair: n bytes on one stream, then a one-byte answer (mode "bytes"), or n
// opens with a one-byte round trip each (mode "opens").
var buf1 [1]byte

func goToGo(mode string, n int) {
	a, b := socketPair()
	cli, _ := smux.Client(a, smux.DefaultConfig())
	srv, _ := smux.Server(b, smux.DefaultConfig())
	defer cli.Close()
	defer srv.Close()
	go func() {
		for {
			st, err := srv.AcceptStream()
			if err != nil {
				return
			}
			if mode == "bytes" {
				buf := make([]byte, 65536)
				for got := 0; got < n; {
					k, err := st.Read(buf)
					if err != nil {
						say("gogo read: %v", err)
						return
					}
					got += k
				}
			} else {
				io.ReadFull(st, buf1[:])
			}
			st.Write([]byte{'x'})
		}
	}()
	start := time.Now()
	count := 1
	if mode != "bytes" {
		count = n
	}
	one := make([]byte, 1)
	for i := 0; i < count; i++ {
		st, _ := cli.OpenStream()
		if mode == "bytes" {
			buf := make([]byte, 32768)
			for sent := 0; sent < n; sent += len(buf) {
				st.Write(buf)
			}
		} else {
			st.Write(one)
		}
		io.ReadFull(st, one)
		st.Close()
	}
	say("gogo %d", time.Since(start).Nanoseconds())
}

// plainSink reads size bytes from a plain connection accepted on the
// listener: the bare socket the multiplexer is compared with.
func plainSink(ln net.Listener, size int) {
	c, err := ln.Accept()
	if err != nil {
		fail("accept: %v", err)
	}
	defer c.Close()
	buf := make([]byte, 65536)
	for got := 0; got < size; {
		k, err := c.Read(buf)
		if err != nil {
			fail("plain at %d: %v", got, err)
		}
		got += k
	}
	say("plain %d", size)
}

func unhex(h string) []byte {
	b := make([]byte, len(h)/2)
	for i := range b {
		v, _ := strconv.ParseUint(h[2*i:2*i+2], 16, 8)
		b[i] = byte(v)
	}
	return b
}

func atoi(s string) int {
	n, err := strconv.Atoi(s)
	if err != nil {
		fail("bad number %q", s)
	}
	return n
}

func main() {
	if len(os.Args) < 3 {
		fail("usage: gateway_peer <socket> register|bare")
	}
	ln, err := net.Listen("unix", os.Args[1])
	if err != nil {
		fail("listen: %v", err)
	}
	defer ln.Close()
	p := &peer{}
	register := os.Args[2] == "register"
	if os.Args[2] != "plain" {
		go p.accept(ln, register)
	}
	say("listening")
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	for in.Scan() {
		// Fields are separated by tabs so headers can carry spaces.
		f := strings.Split(in.Text(), "\t")
		switch f[0] {
		case "stream": // stream <session> <header json> <payload>
			exchange(p.session(f[1]), f[2], f[3])
		case "echo": // echo <session> <streams> <bytes>
			echo(p.session(f[1]), atoi(f[2]), atoi(f[3]))
		case "half": // half <session>
			halfClose(p.session(f[1]))
		case "flood": // flood <session> <header json> <payload> <bytes>
			flood(p.session(f[1]), f[2], f[3], atoi(f[4]))
		case "fetch": // fetch <session> <header json> <payload> <bytes>
			fetch(p.session(f[1]), f[2], f[3], atoi(f[4]))
		case "hellos": // hellos <session> <header json> <hello json> <count>
			hellos(p.session(f[1]), f[2], f[3], atoi(f[4]))
		case "pings": // pings <session> <header json> <payload> <count>
			st, err := p.session(f[1]).OpenStream()
			if err != nil {
				say("open-error %v", err)
				break
			}
			if _, err := st.Write(append(frame([]byte(f[2])), f[3]...)); err != nil {
				say("write-error %v", err)
				break
			}
			pings(st, atoi(f[4]))
			st.Close()
		case "plainfetch": // plainfetch <bytes>: from a plain connection accepted on the listener
			c, err := ln.Accept()
			if err != nil {
				fail("accept: %v", err)
			}
			start := time.Now()
			if err := readN(c, atoi(f[1])); err != nil {
				say("read-error %v", err)
			} else {
				say("fetched %d", time.Since(start).Nanoseconds())
			}
			c.Close()
		case "plainpings": // plainpings <count>
			c, err := ln.Accept()
			if err != nil {
				fail("accept: %v", err)
			}
			pings(c, atoi(f[1]))
			c.Close()
		case "tunnel": // tunnel <session> <header json> <socket path>
			tunnel(p.session(f[1]), f[2], f[3])
		case "sink": // sink <session> <bytes>
			sink(p.session(f[1]), atoi(f[2]))
		case "opens": // opens <session> <count>
			opens(p.session(f[1]), atoi(f[2]))
		case "gogo": // gogo bytes|opens <n>
			goToGo(f[1], atoi(f[2]))
		case "plain": // plain <bytes>
			plainSink(ln, atoi(f[1]))
		case "hold": // hold <session> <count> <hex bytes>
			p.hold(p.session(f[1]), atoi(f[2]), unhex(f[3]))
		case "release": // release <milliseconds to wait for each stream's end>
			p.release(time.Duration(atoi(f[1])) * time.Millisecond)
		case "raw": // raw <session> <hex bytes>: written on the connection itself
			p.mu.Lock()
			c := p.conns[atoi(f[1])]
			p.mu.Unlock()
			b := make([]byte, len(f[2])/2)
			for i := range b {
				v, _ := strconv.ParseUint(f[2][2*i:2*i+2], 16, 8)
				b[i] = byte(v)
			}
			c.Write(b)
			say("raw")
		case "pause", "resume": // pause|resume <session>: stop or go on reading the daemon's connection
			p.mu.Lock()
			g := p.gates[atoi(f[1])]
			p.mu.Unlock()
			g.set(f[0] == "pause")
			say("%sd", f[0])
		case "drop": // drop <session>: the gateway goes away
			p.session(f[1]).Close()
			say("dropped")
		case "wait-closed": // wait-closed <session>
			s := p.session(f[1])
			for !s.IsClosed() {
				time.Sleep(10 * time.Millisecond)
			}
			say("closed")
		case "quit":
			say("bye")
			return
		default:
			fail("unknown command %q", f[0])
		}
	}
}
