/*
 * Checks how participants and their track publications follow the ParticipantInfo records given to
 * them, and what they report through their handlers. Several tests build a remote participant,
 * edit its record, pass it to an update function and compare a log of callback texts, so both the
 * events and their order are pinned. The fixture gives each test a new engine and log, which the
 * participants made within that test share. Other tests cover the mapping of server codes, the
 * subscription requests sent through the engine, the lifetime of a participant, and lookups by
 * identity.
 */
#include "room/participant/participant.h"
#include "room/participant/remote_participants.h"

#include <gtest/gtest.h>

#include "fake_engine.h"

namespace vokari::room {
namespace {

// The values set here are the "before" side of the expected log texts: renaming to Bea gives "name
// Ana>Bea", and new metadata gives "meta m>n".
rarizur::ParticipantInfo record(std::string sid = "PA_1", std::string identity = "ab12") {
  rarizur::ParticipantInfo info;
  info.set_sid(std::move(sid));
  info.set_identity(std::move(identity));
  info.set_name("Ana");
  info.set_metadata("m");
  (*info.mutable_attributes())["a"] = "1";
  return info;
}

// Encrypted by default, so a test has to ask for NONE to get a track that makes its participant
// count as plain.
rarizur::TrackInfo track_record(std::string sid, rarizur::Encryption::Type encryption = rarizur::Encryption::GCM) {
  rarizur::TrackInfo t;
  t.set_sid(std::move(sid));
  t.set_type(rarizur::AUDIO);
  t.set_name("voz");
  t.set_encryption(encryption);
  return t;
}

struct ParticipantTest : ::testing::Test {
  std::shared_ptr<testkit::FakeEngine> engine = std::make_shared<testkit::FakeEngine>();
  std::vector<std::string> log;

  // Creates a participant and turns its events into lines of log. The handlers are attached after
  // construction, so the log covers what later updates cause. They capture the fixture, which must
  // therefore outlive any event of the participant.
  RemoteParticipant remote(const rarizur::ParticipantInfo& info = record(), bool auto_subscribe = true) {
    auto p = new_remote_participant(engine, info, auto_subscribe);
    EXPECT_TRUE(p) << p.error();
    auto& h = participant_handlers(*p);
    h.name_changed.set([this](Participant, std::string a, std::string b) { log.push_back("name " + a + ">" + b); });
    h.metadata_changed.set([this](Participant, std::string a, std::string b) { log.push_back("meta " + a + ">" + b); });
    h.attributes_changed.set([this](Participant, Attributes c) {
      // The handler receives the changed keys, not the full set, and a removed key comes with an
      // empty value: erasing a and setting c to 4 gives "attrs a= c=4".
      std::string s = "attrs";
      for (const auto& [k, v] : c) s += " " + k + "=" + v;
      log.push_back(s);
    });
    h.permission_changed.set([this](Participant, std::optional<rarizur::ParticipantPermission> p) {
      log.push_back(p ? "perm" : "perm none");
    });
    h.encryption_status_changed.set([this](Participant, bool e) { log.push_back(e ? "enc" : "plain"); });
    auto& ev = remote_participant_events(*p);
    ev.track_published.set(
        [this](RemoteParticipant, RemoteTrackPublication pub) { log.push_back("pub " + pub.sid()); });
    ev.track_unpublished.set(
        [this](RemoteParticipant, RemoteTrackPublication pub) { log.push_back("unpub " + pub.sid()); });
    return *p;
  }
};

TEST_F(ParticipantTest, UpdateFiresOnlyWhatChanged) {
  auto p = remote();
  auto info = record();
  ASSERT_TRUE(participant_update_info(p, info));
  EXPECT_TRUE(log.empty());

  info.set_name("Bea");
  ASSERT_TRUE(participant_update_info(p, info));
  EXPECT_EQ(log, std::vector<std::string>{"name Ana>Bea"});
  log.clear();

  info.set_metadata("n");
  info.mutable_attributes()->clear();
  (*info.mutable_attributes())["a"] = "1";
  (*info.mutable_attributes())["c"] = "3";
  // One record changes both metadata and attributes, and the metadata is reported first. The key a
  // is written back with its old value, so it stays out of the diff and the text is "attrs c=3".
  ASSERT_TRUE(participant_update_info(p, info));
  info.mutable_attributes()->erase("a");
  (*info.mutable_attributes())["c"] = "4";
  ASSERT_TRUE(participant_update_info(p, info));
  EXPECT_EQ(log, (std::vector<std::string>{"meta m>n", "attrs c=3", "attrs a= c=4"}));
}

TEST(ParticipantDiffs, ChangedAttributes) {
  // The old set comes first, the new one second: a is equal and left out, b is gone and maps to an
  // empty string, c is new and keeps its value.
  EXPECT_EQ(changed_attributes({{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"c", "3"}}),
            (Attributes{{"b", ""}, {"c", "3"}}));
  EXPECT_TRUE(changed_attributes({{"a", "1"}}, {{"a", "1"}}).empty());
  // Setting a key to an empty string gives the same diff as removing it, so the diff alone cannot
  // tell the two apart.
  EXPECT_EQ(changed_attributes({{"a", "1"}}, {{"a", ""}}), (Attributes{{"a", ""}}));
}

TEST_F(ParticipantTest, PermissionWithOneSideAbsent) {
  auto info = record();
  auto p = remote(info);
  ASSERT_TRUE(participant_update_info(p, info));  // absent, absent
  info.mutable_permission()->set_can_publish(true);
  ASSERT_TRUE(participant_update_info(p, info));  // absent, present
  ASSERT_TRUE(participant_update_info(p, info));  // equal
  info.mutable_permission()->add_can_publish_sources(rarizur::MICROPHONE);
  ASSERT_TRUE(participant_update_info(p, info));  // the source list differs
  info.clear_permission();
  ASSERT_TRUE(participant_update_info(p, info));  // present, absent
  // Five updates give three events: the one with permission absent on both sides and the one with
  // equal permissions are silent.
  EXPECT_EQ(log, (std::vector<std::string>{"perm", "perm", "perm none"}));
}

TEST(ParticipantCodes, ServerCodesAreMappedAndFiltered) {
  // The table probes the gaps as well as the ends: 5 and 6 lie between mapped codes and still fall
  // back to Standard, as do 9 and -1.
  const std::pair<int, ParticipantKind> kinds[] = {{0, ParticipantKind::Standard},  {4, ParticipantKind::Agent},
                                                   {5, ParticipantKind::Standard},  {6, ParticipantKind::Standard},
                                                   {7, ParticipantKind::Connector}, {8, ParticipantKind::Bridge},
                                                   {9, ParticipantKind::Standard},  {-1, ParticipantKind::Standard}};
  for (auto [code, kind] : kinds) EXPECT_EQ(participant_kind_from_code(code), kind) << code;
  EXPECT_EQ(participant_state_from_code(2), ParticipantState::Active);
  EXPECT_EQ(participant_state_from_code(4), ParticipantState::Joining);
  // Code 16 passes through unchanged, while 17, and 40 further down, become 0.
  EXPECT_EQ(disconnect_reason_from_code(16), 16);
  EXPECT_EQ(disconnect_reason_from_code(17), 0);

  auto info = record();
  info.set_kind(static_cast<rarizur::ParticipantInfo::Kind>(8));
  info.set_state(static_cast<rarizur::ParticipantInfo::State>(7));
  info.set_disconnect_reason(static_cast<rarizur::DisconnectReason>(40));
  // Unknown codes are dropped from the lists without disturbing the order of the rest: {5, 9, 0}
  // becomes {5, 0}, and {2, 3, 1} becomes {2, 1}. The casts let the record hold codes the mapping
  // does not accept.
  for (int c : {5, 9, 0}) info.add_kind_details(static_cast<rarizur::ParticipantInfo::KindDetail>(c));
  for (int c : {2, 3, 1}) info.add_capabilities(static_cast<rarizur::ClientCapability>(c));
  auto d = details_from_info(info);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, ParticipantKind::Bridge);
  EXPECT_EQ(d->state, ParticipantState::Joining);
  EXPECT_EQ(d->disconnect_reason, 0);
  EXPECT_EQ(d->kind_details, (std::vector<std::uint8_t>{5, 0}));
  EXPECT_EQ(d->capabilities, (std::vector<std::uint8_t>{2, 1}));
  EXPECT_EQ(d->connection_quality, ConnectionQuality::Excellent);
}

TEST_F(ParticipantTest, ForeignSidsAreRefusedWithoutAChange) {
  EXPECT_FALSE(new_remote_participant(engine, record("XX_1"), true));
  // The right prefix is not enough: a bare "PA" with nothing after it is refused too.
  EXPECT_FALSE(new_remote_participant(engine, record("PA"), true));
  auto p = remote();
  auto info = record("TR_1");
  // The new name travels in the same record as the bad sid. That the name is still Ana afterwards
  // shows the sid is checked before the fields are applied.
  info.set_name("otro");
  EXPECT_FALSE(participant_update_info(p, info));
  EXPECT_EQ(p.name(), "Ana");
  EXPECT_EQ(p.sid(), "PA_1");

  rarizur::JoinResponse join;
  // A join response without a participant yields no identity, rather than one with empty strings.
  EXPECT_FALSE(join_participant_identity(join));
  *join.mutable_participant() = record("PA_9", "cafe");
  auto id = join_participant_identity(join);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->first.str(), "PA_9");
  EXPECT_EQ(id->second, "cafe");
}

TEST_F(ParticipantTest, NewTracksAreAnnouncedBeforeGoneOnesAreUnpublished) {
  auto p = remote();
  auto info = record();
  *info.add_tracks() = track_record("TR_a");
  ASSERT_TRUE(remote_participant_update_info(p, info));
  info.clear_tracks();
  *info.add_tracks() = track_record("TR_b");
  *info.add_tracks() = track_record("TR_c");
  auto data = track_record("TR_d");
  data.set_type(rarizur::DATA);
  *info.add_tracks() = data;                  // refused, left out
  *info.add_tracks() = track_record("XX_e");  // not a track sid, left out
  ASSERT_TRUE(remote_participant_update_info(p, info));
  // TR_a goes last, after TR_b and TR_c are in place. If it went first, the participant would
  // briefly have no publications, which counts as not encrypted, and the status could flip to
  // plain and back. The log has a single "enc" and no "plain".
  EXPECT_EQ(log, (std::vector<std::string>{"enc", "pub TR_a", "pub TR_b", "pub TR_c", "unpub TR_a"}));
  EXPECT_EQ(remote_track_publications(p).size(), 2u);
  // A known track is refreshed, not announced again.
  log.clear();
  ASSERT_TRUE(remote_participant_update_info(p, info));
  EXPECT_TRUE(log.empty());
  // New publications take the participant's subscription wish.
  EXPECT_TRUE(get_track_publication(p, "TR_b")->subscribed());
  auto q = remote(record("PA_2"), false);
  ASSERT_TRUE(remote_participant_update_info(q, info));
  EXPECT_FALSE(get_track_publication(q, "TR_b")->subscribed());
}

// The status combines three conditions: at least one publication, encryption on each of them, and
// no plain data noted so far. The steps below break them one at a time.
TEST_F(ParticipantTest, EncryptionStatus) {
  auto p = remote();
  // No publications: not encrypted, whatever the data said.
  note_data_encryption(p, true);
  EXPECT_FALSE(p.is_encrypted());
  EXPECT_EQ(p.data_encryption(), DataEncryptionState::Encrypted);

  auto info = record();
  *info.add_tracks() = track_record("TR_a");
  ASSERT_TRUE(remote_participant_update_info(p, info));
  EXPECT_TRUE(p.is_encrypted());
  // TR_a is still encrypted here; the data alone takes the status away.
  note_data_encryption(p, false);
  EXPECT_FALSE(p.is_encrypted());
  note_data_encryption(p, true);  // never back
  EXPECT_FALSE(p.is_encrypted());
  EXPECT_EQ(p.data_encryption(), DataEncryptionState::NotEncrypted);
  // Neither note of encrypted data left a line: the first came before there was a publication, the
  // last after plain data had settled the status.
  EXPECT_EQ(log, (std::vector<std::string>{"enc", "pub TR_a", "plain"}));

  // All publications must be encrypted, with no data seen yet.
  auto q = remote(record("PA_2"));
  log.clear();
  info.clear_tracks();
  *info.add_tracks() = track_record("TR_x");
  *info.add_tracks() = track_record("TR_y", rarizur::Encryption::NONE);
  ASSERT_TRUE(remote_participant_update_info(q, info));
  EXPECT_FALSE(q.is_encrypted());
  // Removing an unknown sid changes nothing and reports nothing.
  log.clear();
  EXPECT_FALSE(participant_remove_publication(q, "TR_nada"));
  EXPECT_TRUE(log.empty());
  // Removing the plain one leaves only encrypted ones.
  remote_unpublish_track(q, "TR_y");
  EXPECT_TRUE(q.is_encrypted());
  // The change of status is reported ahead of the track event that caused it, on removal just as
  // on publishing.
  EXPECT_EQ(log, (std::vector<std::string>{"enc", "unpub TR_y"}));
}

TEST_F(ParticipantTest, SubscriptionWishIsSentForThePublication) {
  auto p = remote();
  auto info = record();
  *info.add_tracks() = track_record("TR_a");
  ASSERT_TRUE(remote_participant_update_info(p, info));
  auto publication = get_track_publication(p, "TR_a");
  ASSERT_TRUE(publication);
  remote_publication_set_subscribed(*publication, false);
  // The request reaches forwarded when the engine's tasks run, so this has to come before the
  // checks.
  engine->run_tasks();
  ASSERT_EQ(engine->forwarded.size(), 1u);
  // This refers into the forwarded list, so it is read before the second request below is
  // attempted.
  const auto& s = engine->forwarded[0].subscription();
  EXPECT_FALSE(s.subscribe());
  // The track sid is sent twice, in the flat list and again grouped under its participant's sid.
  ASSERT_EQ(s.track_sids_size(), 1);
  EXPECT_EQ(s.track_sids(0), "TR_a");
  ASSERT_EQ(s.participant_tracks_size(), 1);
  EXPECT_EQ(s.participant_tracks(0).participant_sid(), "PA_1");
  EXPECT_EQ(s.participant_tracks(0).track_sids(0), "TR_a");
  EXPECT_FALSE(publication->subscribed());

  // Once unpublished, the publication no longer reaches the server.
  remote_unpublish_track(p, "TR_a");
  remote_publication_set_subscribed(*publication, true);
  // Needed although nothing is expected: a request wrongly queued would stay unseen without this
  // run, and the count below would pass regardless.
  engine->run_tasks();
  EXPECT_EQ(engine->forwarded.size(), 1u);
}

TEST_F(ParticipantTest, PublicationsDoNotKeepTheirParticipantAlive) {
  // A weak pointer watches the core without owning it, while the publication is kept beyond the
  // inner block. The core can then expire only if the publication holds no owning reference to it.
  std::weak_ptr<detail::ParticipantCore> core;
  std::optional<RemoteTrackPublication> publication;
  {
    // The handlers set by remote capture the fixture and not the participant. A captured
    // participant handle would form a cycle and keep the core alive.
    auto p = remote();
    auto info = record();
    *info.add_tracks() = track_record("TR_a");
    ASSERT_TRUE(remote_participant_update_info(p, info));
    publication = get_track_publication(p, "TR_a");
    core = p.core();
  }
  EXPECT_TRUE(core.expired());
  // A report from the publication after that finds nobody and does nothing.
  rarizur::TrackInfo muted = track_record("TR_a");
  muted.set_muted(true);
  EXPECT_TRUE(remote_publication_update_info(*publication, muted));
}

}  // namespace
}  // namespace vokari::room

namespace vokari::room {
namespace {

TEST(RemoteParticipants, SnapshotsAndEncryptionStateLookup) {
  auto engine = std::make_shared<testkit::FakeEngine>();
  auto make = [&](const char* sid, const char* identity) {
    rarizur::ParticipantInfo info;
    info.set_sid(sid);
    info.set_identity(identity);
    return info;
  };
  auto me = new_local_participant(engine, make("PA_yo", "aa"), EncryptionType::Gcm);
  auto other = new_remote_participant(engine, make("PA_el", "bb"), true);
  ASSERT_TRUE(me && other);
  RemoteParticipants remotes;
  // Entries are keyed by identity and not by sid: this one is found and removed as "bb", although
  // its sid is PA_el.
  remotes.insert(*other);
  auto snapshot = remotes.snapshot();

  // The local participant was not inserted into remotes, yet its identity resolves, because the
  // lookup considers it alongside the remote ones.
  EXPECT_TRUE(participant_for_identity(*me, remotes, "aa")->local());
  auto found = participant_for_identity(*me, remotes, "bb");
  ASSERT_TRUE(found && found->remote());
  EXPECT_TRUE(found->handle().same_as(*other));
  EXPECT_FALSE(participant_for_identity(*me, remotes, "cc"));

  // The first removal reports that something was there; a repeated one is harmless and reports
  // nothing.
  EXPECT_TRUE(remotes.remove("bb"));
  EXPECT_FALSE(remotes.remove("bb"));
  EXPECT_FALSE(participant_for_identity(*me, remotes, "bb"));
  // The snapshot taken before is unchanged and still shares the participant.
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_TRUE(snapshot.at("bb").same_as(*other));
}

}  // namespace
}  // namespace vokari::room
