package main

import "testing"

func TestLooksEncryptedReadsTheFrameTrailer(t *testing.T) {
	sealed := func(body int, ivLength, keyIndex byte) []byte {
		b := make([]byte, body+frameTrailerSize)
		b[len(b)-2], b[len(b)-1] = ivLength, keyIndex
		return b
	}
	cases := []struct {
		name    string
		payload []byte
		want    bool
	}{
		{"an encrypted frame", sealed(40, 12, 0), true},
		{"another key index", sealed(1, 12, 3), true},
		{"a plain frame", []byte{0x78, 0x01, 0x02, 0x03}, false},
		{"a plain frame as long as a trailer", make([]byte, 200), false},
		{"a trailer with no frame before it", sealed(0, 12, 0), false},
		{"the wrong IV length", sealed(40, 16, 0), false},
		{"empty", nil, false},
	}
	for _, c := range cases {
		if got := looksEncrypted(c.payload); got != c.want {
			t.Errorf("%s: looksEncrypted = %v, want %v", c.name, got, c.want)
		}
	}
}
