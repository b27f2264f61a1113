// One "machine"'s FastCGI server for tests/netns: Go's net/http/fcgi on ADDRESS, answering as NAME.
//
//   node_server NAME ADDRESS LOG
//
// Every request's id (the query's id=N) is appended to LOG as "begin N" before it is handled, so a
// test knows which requests reached this server even when it is killed. The query asks for work:
// spin=N runs N rounds of SHA-256 (CPU-bound), sleep=MS waits. The answer is "server=NAME\n".
package main

import (
	"crypto/sha256"
	"fmt"
	"net"
	"net/http"
	"net/http/fcgi"
	"os"
	"strconv"
	"time"
)

func main() {
	name, address := os.Args[1], os.Args[2]
	log, err := os.OpenFile(os.Args[3], os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
	if err != nil {
		os.Exit(1)
	}
	listener, err := net.Listen("tcp", address)
	if err != nil {
		os.Exit(1)
	}
	fcgi.Serve(listener, http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		query := r.URL.Query()
		fmt.Fprintf(log, "begin %s\n", query.Get("id"))
		if rounds, err := strconv.Atoi(query.Get("spin")); err == nil {
			sum := sha256.Sum256([]byte(name))
			for i := 0; i < rounds; i++ {
				sum = sha256.Sum256(sum[:])
			}
		}
		if ms, err := strconv.Atoi(query.Get("sleep")); err == nil {
			time.Sleep(time.Duration(ms) * time.Millisecond)
		}
		w.Header().Set("Content-Type", "text/plain")
		fmt.Fprintf(w, "server=%s\n", name)
	}))
}
