// Writes the receipt.json fixtures of registry_test.cc as Go's encoding/json
// writes them:
//
//	GO111MODULE=off go run main.go .
package main

import (
	"encoding/json"
	"fmt"
	"os"
	"time"
)

type Receipt struct {
	Name        string         `json:"name"`
	Version     string         `json:"version"`
	Stamp       string         `json:"stamp"`
	Component   string         `json:"component"`
	API         int            `json:"api,omitempty"`
	MinVormel   string         `json:"min_vormel"`
	MinVormeld  string         `json:"min_vormeld,omitempty"`
	Zip         string         `json:"zip"`
	SHA256      string         `json:"sha256"`
	KeyID       string         `json:"key_id"`
	Dev         bool           `json:"dev"`
	Scope       string         `json:"scope"`
	InstallRoot string         `json:"install_root,omitempty"`
	InstalledAt time.Time      `json:"installed_at"`
	Options     map[string]any `json:"options,omitempty"`
}

func main() {
	local := time.FixedZone("", -5*3600)
	bare := Receipt{Name: "hello", Version: "1.0.0", Stamp: "20260101-1", Component: "vormel.extensions.hello",
		MinVormel: "0.4.0", Zip: "hello-1.0.0.zip", SHA256: "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
		KeyID: "8a1b2c3d4e5f6071", Dev: true, Scope: "account",
		InstalledAt: time.Unix(1767225600, 120000000).In(local).UTC()}
	full := bare
	full.API = 1
	full.MinVormeld = "0.5.0"
	full.Dev = false
	full.Scope = "machine"
	full.InstallRoot = "~/.hello"
	full.InstalledAt = time.Unix(1767225600, 0).UTC()
	full.Options = map[string]any{"verbose": true, "region": "eu-west"}
	for name, r := range map[string]Receipt{"receipt_bare.json": bare, "receipt_full.json": full} {
		b, err := json.MarshalIndent(r, "", "  ")
		if err != nil {
			panic(err)
		}
		if err := os.WriteFile(os.Args[1]+"/"+name, append(b, '\n'), 0644); err != nil {
			panic(err)
		}
		fmt.Println(name)
	}
}
