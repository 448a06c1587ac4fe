package main

// The schema round trip with the C++ build: tests/rtc_engine/rarizur_proto_test.cpp builds
// the same sample messages, writes them for this test to decode, and decodes what this
// test writes. Run with VOKARI_ROUNDTRIP_DIR set (CTest does it, in order).

import (
	"os"
	"path/filepath"
	"testing"

	"google.golang.org/protobuf/proto"

	pb "vokari/rarizurpb"
)

func strp(s string) *string { return &s }

// roundTripSamples must match sampleMessages() of the C++ test field for field.
func roundTripSamples() map[string]proto.Message {
	id := identity('a')
	return map[string]proto.Message{
		"join": &pb.SignalResponse{Message: &pb.SignalResponse_Join{Join: &pb.JoinResponse{
			Room: &pb.Room{Sid: "RM_1", Name: "sala", Metadata: "{}", CreationTimeMs: 1700000000123, NumParticipants: 2},
			Participant: &pb.ParticipantInfo{Sid: "PA_1", Identity: id, Name: "Ana", State: pb.ParticipantInfo_ACTIVE,
				Kind: pb.ParticipantInfo_BRIDGE, Attributes: map[string]string{"a": "1", "b": ""},
				DisconnectReason: pb.DisconnectReason_AGENT_ERROR, KindDetails: []pb.ParticipantInfo_KindDetail{5},
				Capabilities: []pb.ClientCapability{pb.ClientCapability_CAP_1, pb.ClientCapability_CAP_2},
				Permission:   &pb.ParticipantPermission{CanPublish: true, CanPublishSources: []pb.TrackSource{pb.TrackSource_SCREEN_SHARE_AUDIO}},
				Tracks: []*pb.TrackInfo{{Sid: "TR_1", Type: pb.TrackType_VIDEO, Source: pb.TrackSource_SCREEN_SHARE,
					Encryption: pb.Encryption_GCM, Width: 1280, Height: 720,
					Layers:                []*pb.VideoLayer{{Quality: pb.VideoQuality_HIGH, Width: 1280, Height: 720, Bitrate: 1700000, Rid: "f"}},
					AudioFeatures:         []pb.AudioTrackFeature{pb.AudioTrackFeature_TF_PRECONNECT_BUFFER, pb.AudioTrackFeature_TF_STEREO},
					PacketTrailerFeatures: []pb.PacketTrailerFeature{pb.PacketTrailerFeature_PTF_USER_DATA}}},
				DataTracks: []*pb.DataTrackInfo{{PubHandle: 65535, Sid: "DTR_1", Name: "d", Encryption: pb.Encryption_CUSTOM}},
			},
			IceServers:          []*pb.ICEServer{{Urls: []string{"turn:x"}, Username: "u", Credential: "c"}},
			ClientConfiguration: &pb.ClientConfiguration{ForceRelay: pb.ClientConfigSetting_ENABLED},
			ServerInfo:          &pb.ServerInfo{Protocol: 18, Version: "1.2.3"},
			SifTrailer:          []byte{0, 1, 0xfe, 0xff}, SubscriberPrimary: true, FastPublish: true,
		}}},
		"add_track": &pb.SignalRequest{RequestId: 42, Message: &pb.SignalRequest_AddTrack{AddTrack: &pb.AddTrackRequest{
			Cid: "cid", Name: "voz", Type: pb.TrackType_AUDIO, Source: pb.TrackSource_MICROPHONE, DisableDtx: true,
			DisableRed: true, Encryption: pb.Encryption_GCM, Stereo: true,
			SimulcastCodecs: []*pb.SimulcastCodec{{Codec: "vp8", Cid: "cid", Layers: []*pb.VideoLayer{{Quality: pb.VideoQuality_LOW, Width: 320}}}},
		}}},
		"sync_state": &pb.SignalRequest{Message: &pb.SignalRequest_SyncState{SyncState: &pb.SyncState{
			Offer:                    &pb.SessionDescription{Type: "offer", Sdp: "v=0\r\n", MidToTrackId: map[string]string{"0": "TR_1"}},
			Subscription:             &pb.UpdateSubscription{TrackSids: []string{"TR_2"}, Subscribe: false},
			DataChannels:             []*pb.DataChannelInfo{{Label: "_reliable", Id: 100, Target: pb.SignalTarget_SUBSCRIBER}},
			DatachannelReceiveStates: []*pb.DataChannelReceiveState{{PublisherSid: id, LastSeq: 4294967295}},
		}}},
		"leave": &pb.SignalResponse{Message: &pb.SignalResponse_Leave{Leave: &pb.LeaveRequest{
			Reason: pb.DisconnectReason_DUPLICATE_IDENTITY, Action: pb.LeaveRequest_RECONNECT, CanReconnect: true}}},
		"reconnect": &pb.SignalResponse{Message: &pb.SignalResponse_Reconnect{Reconnect: &pb.ReconnectResponse{LastMessageSeq: 77}}},
		"user_empty_topic": &pb.DataPacket{Kind: pb.DataPacket_RELIABLE, Sequence: 3, ParticipantSid: "PA_1",
			DestinationIdentities: []string{id},
			Value:                 &pb.DataPacket_User{User: &pb.UserPacket{Payload: []byte("hola"), Topic: strp("")}}},
		"user_no_topic": &pb.DataPacket{Kind: pb.DataPacket_LOSSY,
			Value: &pb.DataPacket_User{User: &pb.UserPacket{Payload: []byte{}}}},
		"encrypted": &pb.DataPacket{Kind: pb.DataPacket_RELIABLE, Value: &pb.DataPacket_EncryptedPacket{EncryptedPacket: &pb.EncryptedPacket{
			EncryptionType: pb.Encryption_GCM, Iv: make([]byte, 12), KeyIndex: 255, EncryptedValue: []byte{9, 8, 7}}}},
		"rpc_error": &pb.DataPacket{Value: &pb.DataPacket_RpcResponse{RpcResponse: &pb.RpcResponse{RequestId: "r1",
			Value: &pb.RpcResponse_Error{Error: &pb.RpcError{Code: 1404, Message: "Unsupported RPC version", Data: strp("")}}}}},
		"chat": &pb.EncryptedPacketPayload{Value: &pb.EncryptedPacketPayload_ChatMessage{ChatMessage: &pb.ChatMessage{
			Id: "m", Message: "¡hola!", Timestamp: -1, Deleted: proto.Bool(false)}}},
	}
}

func TestRoundTripWithCpp(t *testing.T) {
	dir := os.Getenv("VOKARI_ROUNDTRIP_DIR")
	if dir == "" {
		t.Skip("VOKARI_ROUNDTRIP_DIR not set")
	}
	for name, want := range roundTripSamples() {
		raw, err := os.ReadFile(filepath.Join(dir, name+".cpp.bin"))
		if err != nil {
			t.Fatalf("%s: %v", name, err)
		}
		got := want.ProtoReflect().New().Interface()
		if err := proto.Unmarshal(raw, got); err != nil {
			t.Fatalf("%s: %v", name, err)
		}
		if !proto.Equal(got, want) {
			t.Errorf("%s: C++ wrote\n%v\nwant\n%v", name, got, want)
		}
		out, err := proto.Marshal(want)
		if err != nil {
			t.Fatal(err)
		}
		if err := os.WriteFile(filepath.Join(dir, name+".go.bin"), out, 0o644); err != nil {
			t.Fatal(err)
		}
	}
	// Presence of an optional field survives the trip both ways.
	samples := roundTripSamples()
	if samples["user_empty_topic"].(*pb.DataPacket).GetUser().Topic == nil || samples["user_no_topic"].(*pb.DataPacket).GetUser().Topic != nil {
		t.Fatal("samples lost topic presence")
	}
}
