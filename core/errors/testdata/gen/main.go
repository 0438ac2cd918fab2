// Writes go_errno.txt: syscall.Errno(n).Error() for n in 0..299, one a line
// (line n+1 for errno n), the texts Go peers print for errno values. Run from
// core/errors:
//
//	go run testdata/gen/main.go > testdata/go_errno.txt
//
// Made with Debian's Go 1.19 on linux/amd64; the table is the same in later
// releases.
package main

import (
	"fmt"
	"syscall"
)

func main() {
	for i := 0; i < 300; i++ {
		fmt.Println(syscall.Errno(i).Error())
	}
}
