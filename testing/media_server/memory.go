package main

// What the server's process holds, as the Go runtime counts it, for tests and benchmarks
// that follow its memory across rooms that fill and empty.
//
//	GET /memory      the runtime's figures (bytes), goroutines, and the releases run so far
//	GET /goroutines  every goroutine's stack, grouped (text)

import (
	"net/http"
	"runtime"
	"runtime/pprof"
)

type memoryState struct {
	HeapAlloc    uint64 `json:"heap_alloc"`
	HeapInuse    uint64 `json:"heap_inuse"`
	HeapIdle     uint64 `json:"heap_idle"`
	HeapReleased uint64 `json:"heap_released"`
	StackInuse   uint64 `json:"stack_inuse"`
	MSpanInuse   uint64 `json:"mspan_inuse"`
	GCSys        uint64 `json:"gc_sys"` // the collector's own bookkeeping
	Sys          uint64 `json:"sys"`
	NumGC        uint32 `json:"num_gc"`
	Goroutines   int    `json:"goroutines"`
	// Runs of giveBackMemory that have finished, and whether one runs now.
	Releases  int64 `json:"releases"`
	Releasing bool  `json:"releasing"`
}

func (s *Server) memory() memoryState {
	var ms runtime.MemStats
	runtime.ReadMemStats(&ms)
	return memoryState{
		HeapAlloc: ms.HeapAlloc, HeapInuse: ms.HeapInuse, HeapIdle: ms.HeapIdle, HeapReleased: ms.HeapReleased,
		StackInuse: ms.StackInuse, MSpanInuse: ms.MSpanInuse, GCSys: ms.GCSys, Sys: ms.Sys, NumGC: ms.NumGC,
		Goroutines: runtime.NumGoroutine(), Releases: s.releases.Load(), Releasing: s.freeing.Load(),
	}
}

func (s *Server) registerMemory(mux *http.ServeMux) {
	mux.HandleFunc("/memory", func(w http.ResponseWriter, r *http.Request) { writeJSON(w, s.memory()) })
	mux.HandleFunc("/goroutines", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "text/plain; charset=utf-8")
		_ = pprof.Lookup("goroutine").WriteTo(w, 1)
	})
}
