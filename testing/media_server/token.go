package main

import (
	"crypto/hmac"
	"crypto/sha256"
	"encoding/base64"
	"encoding/json"
	"errors"
	"strings"
)

// Claims is what an access token grants: one participant identity in one room.
type Claims struct {
	Room     string `json:"room"`
	Identity string `json:"identity"`
	Name     string `json:"name"`
}

var b64 = base64.RawURLEncoding

// MintToken writes base64url(JSON) "." base64url(HMAC-SHA256(secret, JSON)), both without
// padding.
func MintToken(secret []byte, c Claims) string {
	body, _ := json.Marshal(c)
	mac := hmac.New(sha256.New, secret)
	mac.Write(body)
	return b64.EncodeToString(body) + "." + b64.EncodeToString(mac.Sum(nil))
}

func isLowerHex(s string) bool {
	for _, r := range s {
		if !(r >= '0' && r <= '9' || r >= 'a' && r <= 'f') {
			return false
		}
	}
	return true
}

// VerifyToken checks the signature over the exact JSON bytes, then the claims.
func VerifyToken(secret []byte, token string) (Claims, error) {
	var c Claims
	if len(secret) == 0 {
		return c, errors.New("no secret configured")
	}
	parts := strings.Split(token, ".")
	if len(parts) != 2 {
		return c, errors.New("malformed token")
	}
	body, err := b64.DecodeString(parts[0])
	if err != nil {
		return c, errors.New("malformed token body")
	}
	sig, err := b64.DecodeString(parts[1])
	if err != nil {
		return c, errors.New("malformed token signature")
	}
	mac := hmac.New(sha256.New, secret)
	mac.Write(body)
	if !hmac.Equal(sig, mac.Sum(nil)) {
		return c, errors.New("bad token signature")
	}
	dec := json.NewDecoder(strings.NewReader(string(body)))
	if err := dec.Decode(&c); err != nil {
		return c, errors.New("bad token claims")
	}
	if c.Room == "" || len(c.Room) > 256 {
		return c, errors.New("bad room in token")
	}
	if len(c.Identity) != 64 || !isLowerHex(c.Identity) {
		return c, errors.New("bad identity in token")
	}
	return c, nil
}
