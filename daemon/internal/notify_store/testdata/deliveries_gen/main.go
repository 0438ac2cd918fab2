// Writes deliveries_go.jsonl: delivery lines as a Go peer encodes them, for
// the store's fidelity test. Run in this folder: go run main.go > ../deliveries_go.jsonl
package main

import (
	"encoding/json"
	"os"
)

type Recipient struct {
	Origin      string `json:"origin,omitempty"`
	Route       string `json:"route,omitempty"`
	DeliveredAt string `json:"delivered_at,omitempty"`
	Watch       bool   `json:"watch,omitempty"`
}

type DeliveryLine struct {
	ID         string      `json:"id"`
	At         string      `json:"at"`
	Recipients []Recipient `json:"recipients"`
}

func main() {
	const at = "2026-12-15T00:00:00Z"
	lines := []DeliveryLine{
		// Nobody attached: the list is made, and empty.
		{ID: "01KEMPTY", At: at, Recipients: []Recipient{}},
		// A line whose list was never made (an older writer).
		{ID: "01KNIL", At: at},
		{ID: "01KTWO", At: at, Recipients: []Recipient{
			{Origin: "laptop", Route: "local", DeliveredAt: at},
			{Origin: "alice/0123abcd", Route: "gw", DeliveredAt: at, Watch: true},
		}},
	}
	enc := json.NewEncoder(os.Stdout)
	for _, l := range lines {
		if err := enc.Encode(l); err != nil {
			panic(err)
		}
	}
}
