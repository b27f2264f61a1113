// Go's net/http/fcgi behind the module, built by tests/e2e/native_peers.py:  peer_go HOST:PORT
// It answers by the query string as every peer of that harness does (see its docstring); the
// body is always read to its end, as Go handlers do. The library gives no access to the error
// stream, so "stderr" is answered like any other request.
package main

import (
	"fmt"
	"io"
	"net"
	"net/http"
	"net/http/fcgi"
	"os"
	"sort"
)

func answer(w http.ResponseWriter, r *http.Request) {
	switch r.URL.RawQuery {
	case "raw":
		body, _ := io.ReadAll(r.Body)
		w.Header().Set("Content-Type", "application/octet-stream")
		w.Write(body)
	case "headers":
		w.Header().Add("Set-Cookie", "a=1")
		w.Header().Add("Set-Cookie", "b=2")
		w.Header().Set("X-Native", "go")
		w.Header().Set("Content-Type", "text/plain")
		w.WriteHeader(201)
		fmt.Fprint(w, "created\n")
	case "location":
		w.Header().Set("Location", "/elsewhere")
		w.WriteHeader(302)
	case "early":
		w.Header().Set("Content-Type", "text/plain")
		w.WriteHeader(403)
		fmt.Fprint(w, "forbidden\n")
	default:
		body, _ := io.ReadAll(r.Body)
		w.Header().Set("Content-Type", "text/plain")
		// What the framework made of the request, then the variables it did not consume.
		fmt.Fprintf(w, "REQUEST_METHOD=%s\nREQUEST_URI=%s\nURL_PATH=%s\nQUERY_STRING=%s\n", r.Method, r.URL.RequestURI(),
			r.URL.Path, r.URL.RawQuery)
		for name, values := range r.Header {
			fmt.Fprintf(w, "HTTP_%s=%s\n", headerVariable(name), values[0])
		}
		env := fcgi.ProcessEnv(r)
		names := make([]string, 0, len(env))
		for name := range env {
			names = append(names, name)
		}
		sort.Strings(names)
		for _, name := range names {
			fmt.Fprintf(w, "%s=%s\n", name, env[name])
		}
		fmt.Fprintf(w, "body-length=%d\n", len(body))
	}
}

func headerVariable(name string) string {
	out := []byte(name)
	for i, c := range out {
		switch {
		case c == '-':
			out[i] = '_'
		case c >= 'a' && c <= 'z':
			out[i] = c - 'a' + 'A'
		}
	}
	return string(out)
}

func main() {
	listener, err := net.Listen("tcp", os.Args[1])
	if err != nil {
		os.Exit(1)
	}
	fcgi.Serve(listener, http.HandlerFunc(answer))
}
