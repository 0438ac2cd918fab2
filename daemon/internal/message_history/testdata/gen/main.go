// Writes go_lines.jsonl: the history lines Go's encoding/json writes for the
// records the store's tests build the same way (key order, left-out members,
// a never-filled list as null, <, >, &, U+2028 and U+2029 escaped, invalid
// UTF-8 replaced, fields sorted and numbers in float64 form). Run from
// daemon/internal/message_history:
//
//	go run testdata/gen/main.go > testdata/go_lines.jsonl
//
// Made with Debian's Go 1.19.
package main

import (
	"encoding/json"
	"fmt"
	"os"
)

type EndpointRef struct {
	Address string `json:"address"`
	BoxFP   string `json:"box_fp,omitempty"`
}

type Message struct {
	V           int          `json:"v"`
	ID          string       `json:"id"`
	Kind        string       `json:"kind"`
	From        EndpointRef  `json:"from"`
	FromFP      string       `json:"from_fp,omitempty"`
	Class       string       `json:"class"`
	Client      string       `json:"client,omitempty"`
	ConfirmedBy *EndpointRef `json:"confirmed_by,omitempty"`
	Grant       string       `json:"grant,omitempty"`
	Claimed     *EndpointRef `json:"claimed,omitempty"`
	To          EndpointRef  `json:"to"`
	Ref         string       `json:"ref,omitempty"`
	Thread      string       `json:"thread,omitempty"`
	Body        string       `json:"body"`
	At          string       `json:"at"`
	TTLS        int64        `json:"ttl_s,omitempty"`
	Sig         string       `json:"sig,omitempty"`
}

type MessageReceipt struct {
	ID     string       `json:"id"`
	State  string       `json:"state"`
	At     string       `json:"at"`
	By     *EndpointRef `json:"by,omitempty"`
	Reason string       `json:"reason,omitempty"`
	Via    string       `json:"via,omitempty"`
}

type Notice struct {
	V       int                    `json:"v"`
	ID      string                 `json:"id"`
	From    EndpointRef            `json:"from"`
	FromFP  string                 `json:"from_fp,omitempty"`
	Class   string                 `json:"class"`
	Topic   string                 `json:"topic"`
	Subject string                 `json:"subject"`
	Fields  map[string]interface{} `json:"fields,omitempty"`
	At      string                 `json:"at"`
	TTLS    int64                  `json:"ttl_s,omitempty"`
}

type Grant struct {
	ID        string       `json:"id"`
	Issuer    *EndpointRef `json:"issuer,omitempty"`
	Standing  bool         `json:"standing,omitempty"`
	FileHash  string       `json:"file_hash,omitempty"`
	Agent     string       `json:"agent"`
	Target    string       `json:"target"`
	Kinds     []string     `json:"kinds"`
	Until     string       `json:"until"`
	Why       string       `json:"why,omitempty"`
	At        string       `json:"at"`
	UsedAt    string       `json:"used_at,omitempty"`
	RevokedAt string       `json:"revoked_at,omitempty"`
}

type Refusal struct {
	From   EndpointRef `json:"from"`
	To     string      `json:"to"`
	Kind   string      `json:"kind"`
	Reason string      `json:"reason"`
}

type HistoryEntry struct {
	Type    string          `json:"type"`
	At      string          `json:"at"`
	Message *Message        `json:"message,omitempty"`
	Notice  *Notice         `json:"notice,omitempty"`
	Receipt *MessageReceipt `json:"receipt,omitempty"`
	Grant   *Grant          `json:"grant,omitempty"`
	Refusal *Refusal        `json:"refusal,omitempty"`
}

const (
	id1    = "01KCJ3Q7Z8M4N5P6Q7R8S9T0VW"
	id2    = "01KCJ3Q7Z8M4N5P6Q7R8S9T0VX"
	thread = "01KCJ3Q7Z8M4N5P6Q7R8S9T0VY"
	fp     = "SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s"
)

func main() {
	dev := EndpointRef{Address: "ann@box/d:laptop~" + fp}
	sess := EndpointRef{Address: "ann@box/s:build", BoxFP: "0123456789abcdef"}
	entries := []HistoryEntry{
		{Type: "message", At: "2026-03-05T14:07:09Z", Message: &Message{
			V: 1, ID: id1, Kind: "text", From: sess, Class: "agent", Client: "mcp",
			ConfirmedBy: &dev, Grant: id2, Claimed: &EndpointRef{Address: "ann@box/s:build"},
			To: EndpointRef{Address: "ann@box/h:2026-03-01-demo/coder"}, Ref: "2026-03-01-demo/07-api",
			Thread: thread, Body: "a <b> & c\u2028d\u2029e\tf\n\"q\" \\ ü \x01 bad:\xff end",
			At: "2026-03-05T14:07:09Z", TTLS: 86400}},
		{Type: "message", At: "2026-01-31T23:30:00-05:00", Message: &Message{
			V: 1, ID: id2, Kind: "notify", From: dev, FromFP: fp, Class: "human",
			To: EndpointRef{Address: "ann@box/l:2026-03-01-demo"}, Body: "x", At: "2026-01-31T23:30:00-05:00"}},
		{Type: "receipt", At: "2026-03-05T14:07:10Z", Receipt: &MessageReceipt{
			ID: id1, State: "delivered", At: "2026-03-05T14:07:10Z",
			Reason: "pty pointer; the body stays on the pull paths", Via: "pty"}},
		{Type: "receipt", At: "2026-03-05T14:07:11Z", Receipt: &MessageReceipt{
			ID: id1, State: "read", At: "2026-03-05T14:07:11Z", By: &EndpointRef{Address: "ann@box/h:2026-03-01-demo/coder"}}},
		{Type: "notice", At: "2026-03-05T14:08:00Z", Notice: &Notice{
			V: 1, ID: id2, From: sess, Class: "agent", Topic: "site.web", Subject: "ann@box/s:build",
			Fields: map[string]interface{}{"up": true, "status": "<ok> & fine", "latency_ms": 12.0,
				"cert_days": 1e21, "load": 0.25},
			At: "2026-03-05T14:08:00Z", TTLS: 60}},
		{Type: "grant", At: "2026-03-05T14:09:00Z", Grant: &Grant{
			ID: id1, Agent: "h:2026-03-01-demo/*", Target: "project:2026-03-01-demo",
			Until: "project-end", At: "2026-03-05T14:09:00Z"}},
		{Type: "grant", At: "2026-03-05T14:09:01Z", Grant: &Grant{
			ID: id2, Issuer: &dev, Standing: true, FileHash: "abc123", Agent: "ann@box/h:2026-03-01-demo/coder",
			Target: "ann@box/s:build", Kinds: []string{"text", "read"}, Until: "2026-04-01T00:00:00Z",
			Why: "review <now>", At: "2026-03-05T14:09:01Z", UsedAt: "2026-03-05T14:10:00Z",
			RevokedAt: "2026-03-05T14:11:00Z"}},
		{Type: "refusal", At: "2026-03-05T14:12:00Z", Refusal: &Refusal{
			From: EndpointRef{Address: "ann@box/h:2026-03-01-demo/coder"}, To: "ann@box/s:build",
			Kind: "text", Reason: "agent h:2026-03-01-demo/coder may not reach s:build — needs: vormel grant"}},
	}
	for _, e := range entries {
		b, err := json.Marshal(e)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		os.Stdout.Write(append(b, '\n'))
	}
}
