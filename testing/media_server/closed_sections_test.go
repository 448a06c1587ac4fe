package main

import (
	"strings"
	"testing"

	"github.com/pion/sdp/v3"
	"github.com/pion/webrtc/v3"
)

// closeSection turns an offer into one whose section `mid` is closed, as a client writes it
// once that section's transceiver is stopped: port 0, and no longer in the BUNDLE group.
func closeSection(t *testing.T, offer, mid string) string {
	t.Helper()
	d := &sdp.SessionDescription{}
	if err := d.Unmarshal([]byte(offer)); err != nil {
		t.Fatal(err)
	}
	for _, md := range d.MediaDescriptions {
		if m, _ := md.Attribute("mid"); m == mid {
			md.MediaName.Port = sdp.RangedPort{Value: 0}
		}
	}
	for i, a := range d.Attributes {
		if a.Key == "group" {
			d.Attributes[i].Value = strings.Replace(a.Value, " "+mid, "", 1)
		}
	}
	out, err := d.Marshal()
	if err != nil {
		t.Fatal(err)
	}
	return string(out)
}

// The answer the client gets rejects the sections the offer closed and bundles only the
// others; an offer with nothing closed is answered as the server's connection answered it.
func TestAnswersRejectTheSectionsTheOfferClosed(t *testing.T) {
	for _, c := range []struct {
		name   string
		closed string // mid of the closed section; "" for none
	}{{"none closed", ""}, {"audio closed", "0"}, {"video closed", "1"}} {
		closed := c.closed
		t.Run(c.name, func(t *testing.T) {
			client, err := clientAPI().NewPeerConnection(webrtc.Configuration{})
			if err != nil {
				t.Fatal(err)
			}
			defer client.Close()
			for _, kind := range []webrtc.RTPCodecType{webrtc.RTPCodecTypeAudio, webrtc.RTPCodecTypeVideo} {
				if _, err := client.AddTransceiverFromKind(kind, webrtc.RTPTransceiverInit{Direction: webrtc.RTPTransceiverDirectionSendonly}); err != nil {
					t.Fatal(err)
				}
			}
			if _, err := client.CreateDataChannel(labelReliable, nil); err != nil {
				t.Fatal(err)
			}
			offer, err := client.CreateOffer(nil)
			if err != nil {
				t.Fatal(err)
			}
			text := offer.SDP
			if closed != "" {
				text = closeSection(t, text, closed)
			}

			server, err := newMediaAPI(true).NewPeerConnection(webrtc.Configuration{})
			if err != nil {
				t.Fatal(err)
			}
			defer server.Close()
			if err := server.SetRemoteDescription(webrtc.SessionDescription{Type: webrtc.SDPTypeOffer, SDP: text}); err != nil {
				t.Fatal(err)
			}
			answer, err := server.CreateAnswer(nil)
			if err != nil {
				t.Fatal(err)
			}
			if err := server.SetLocalDescription(answer); err != nil {
				t.Fatal(err)
			}
			plain := server.LocalDescription().SDP
			wire, err := rejectClosedSections(text, plain)
			if err != nil {
				t.Fatal(err)
			}
			if closed == "" {
				if wire != plain {
					t.Fatalf("an offer with nothing closed changed the answer:\n%s\nbecame\n%s", plain, wire)
				}
				return
			}

			d := &sdp.SessionDescription{}
			if err := d.Unmarshal([]byte(wire)); err != nil {
				t.Fatal(err)
			}
			group, _ := d.Attribute("group")
			bundled := map[string]bool{}
			for _, mid := range strings.Fields(group)[1:] {
				bundled[mid] = true
			}
			for _, mid := range []string{"0", "1", "2"} {
				var port int = -1
				for _, md := range d.MediaDescriptions {
					if m, _ := md.Attribute("mid"); m == mid {
						port = md.MediaName.Port.Value
					}
				}
				if want := mid != closed; (port != 0) != want || bundled[mid] != want {
					t.Errorf("section %s: port %d, bundled %v; the answer:\n%s", mid, port, bundled[mid], wire)
				}
			}
		})
	}
}
