// Files dragged onto a window: the dropped list read as outside input (only local file
// URIs, decoded; only regular files; at most 100), and the drop target on a private X
// server against a small X client playing the dragging program.

// gtest first: the X headers define macros (None) that clash with its names.
#include <gtest/gtest.h>

#include "platform/x11/xdnd_target.h"
#include "tests/support/eventually.h"
#include "tests/support/wait_limit.h"
#include "tests/support/x_display.h"
#include "tests/support/xdnd_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace vokari::platform::x11 {
namespace {

namespace fs = std::filesystem;

TEST(DroppedList, OnlyLocalFileUrisBecomePaths) {
  struct Row {
    std::string list;
    std::vector<fs::path> paths;
  };
  const Row rows[] = {
      {"file:///tmp/a.txt\r\n", {"/tmp/a.txt"}},
      {"file:///tmp/a.txt", {"/tmp/a.txt"}},  // no line end
      {"FILE://localhost/tmp/b\nfile://LocalHost/tmp/c\r\n", {"/tmp/b", "/tmp/c"}},
      {"file://maquina/tmp/d\r\n", {"/tmp/d"}},  // this computer's own name
      {"file://otra/etc/passwd\r\n", {}},
      {"http://example.com/x\r\nsmb://srv/share/f\r\nftp:///tmp/x\r\n", {}},
      {"# comentario\r\n\r\nfile:///tmp/e\r\n", {"/tmp/e"}},
      {"file:///tmp/con%20espacio%C3%B1\r\n", {"/tmp/con espacio\xC3\xB1"}},
      {"file:///tmp/x%00.txt\r\n", {}},                                   // a NUL would cut the path short
      {"file:///tmp/x%2\r\nfile:///tmp/y%zz\r\nfile:///tmp/z%\r\n", {}},  // broken escapes
      {"file:relativo\r\nfile://\r\nfile:\r\n", {}},
      {"file:/tmp/f\r\n", {"/tmp/f"}},
      {"file:///tmp/g?q=1#frag\r\n", {"/tmp/g"}},
      {"file:///tmp/%2e%2e/etc\r\n", {"/tmp/../etc"}},  // decoded as written; the file check decides
  };
  for (const Row& row : rows) {
    EXPECT_EQ(local_paths(row.list, "maquina"), row.paths) << row.list;
  }
  // Without a host name of its own only an empty host or localhost counts.
  EXPECT_TRUE(local_paths("file://maquina/tmp/d\r\n", "").empty());
}

class DropFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vokari-soltar-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "carpeta");
    ASSERT_EQ(mkfifo((dir_ / "tuberia").c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file(const std::string& name) {
    std::ofstream(dir_ / name) << name;
    return dir_ / name;
  }
  static std::string uri(const fs::path& p) { return "file://" + p.string() + "\r\n"; }
  fs::path dir_;
};

TEST_F(DropFolder, OnlyRegularFilesAndAtMostAHundred) {
  const fs::path a = file("a.txt");
  fs::create_symlink(a, dir_ / "enlace");
  DroppedFiles got = regular_files({dir_ / "carpeta", dir_ / "tuberia", a, dir_ / "falta", dir_ / "enlace"});
  EXPECT_EQ(got.paths, (std::vector<fs::path>{a, dir_ / "enlace"}));
  EXPECT_EQ(got.left_out, 0u);

  std::vector<fs::path> many;
  for (int i = 0; i < 150; ++i) many.push_back(file("f" + std::to_string(i)));
  many.insert(many.begin(), dir_ / "carpeta");
  got = regular_files(many);
  ASSERT_EQ(got.paths.size(), 100u);
  EXPECT_EQ(got.paths.front(), dir_ / "f0");
  EXPECT_EQ(got.paths.back(), dir_ / "f99");
  EXPECT_EQ(got.left_out, 50u);
}

class XdndTargetTest : public DropFolder {
 protected:
  void SetUp() override {
    DropFolder::SetUp();
    ASSERT_TRUE(display_.ok());
    const auto limit = testkit::x_round_trip("the test window's start and the drop target's");
    d_ = XOpenDisplay(display_.name().c_str());
    ASSERT_NE(d_, nullptr);
    // The window the toolkit would own: aware of the protocol, on another connection.
    window_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 10, 10, 300, 200, 0, 0, 0);
    const long version = 5;
    XChangeProperty(d_, window_, XInternAtom(d_, "XdndAware", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&version), 1);
    XMapWindow(d_, window_);
    XSync(d_, False);
    auto target = XdndTarget::create(display_.name(), window_, [this] { ++wakes_; });
    ASSERT_TRUE(target) << target.error();
    target_ = std::move(*target);
  }
  void TearDown() override {
    {
      const auto limit = testkit::x_round_trip("the drop target's end and the test window's");
      target_.reset();
      if (d_) XCloseDisplay(d_);
    }
    DropFolder::TearDown();
  }
  // The target's report once `done` holds for it (reports are collected as they come); a
  // failure, with what came, when it does not hold within a minute.
  XdndTarget::Report wait_report(const std::function<bool(const XdndTarget::Report&)>& done) {
    XdndTarget::Report all;
    const bool held = testkit::eventually(
        [&] {
          XdndTarget::Report r = target_->take();
          all.hovering = r.hovering;
          for (auto& p : r.dropped) all.dropped.push_back(p);
          all.left_out += r.left_out;
          return done(all);
        },
        std::chrono::seconds(60));
    if (!held) {
      ADD_FAILURE() << "the target's report never became the one awaited: hovering " << all.hovering << ", "
                    << all.dropped.size() << " dropped, " << all.left_out << " left out";
    }
    return all;
  }

  testkit::XDisplay display_{false};
  Display* d_ = nullptr;
  Window window_ = 0;
  std::atomic<int> wakes_{0};
  std::unique_ptr<XdndTarget> target_;
};

TEST_F(XdndTargetTest, HoverIsReportedUntilTheDragLeaves) {
  testkit::XdndSource source(display_.name());
  ASSERT_TRUE(source.ok());
  EXPECT_EQ(source.proxy_of(window_), target_->helper());
  EXPECT_EQ(source.proxy_of(target_->helper()), target_->helper());  // the proxy names itself

  source.enter(window_);
  EXPECT_EQ(source.position(window_, 50, 50), std::optional<bool>(true));
  EXPECT_TRUE(wait_report([](const auto& r) { return r.hovering; }).hovering);
  EXPECT_GT(wakes_.load(), 0);
  source.leave(window_);
  EXPECT_FALSE(wait_report([](const auto& r) { return !r.hovering; }).hovering);

  // A drag of something that is not a file list is refused and shows no hover.
  source.enter(window_, {"text/plain", "UTF8_STRING"});
  EXPECT_EQ(source.position(window_, 60, 60), std::optional<bool>(false));
  EXPECT_FALSE(target_->take().hovering);
  EXPECT_EQ(source.drop(window_, "file:///etc/hostname\r\n"), std::optional<bool>(false));
  EXPECT_TRUE(target_->take().dropped.empty());
}

TEST_F(XdndTargetTest, ThreeDroppedFilesArriveInOrder) {
  const fs::path a = file("uno.txt"), b = file("dos con espacio.txt"), c = file("tres.txt");
  testkit::XdndSource source(display_.name());
  // Five types: the list of types is read from the source's property.
  source.enter(window_, {"text/plain", "UTF8_STRING", "STRING", "TEXT", "text/uri-list"});
  ASSERT_EQ(source.position(window_, 40, 40), std::optional<bool>(true));
  const std::string list = uri(a) + "file://" + dir_.string() + "/dos%20con%20espacio.txt\r\n" + uri(c);
  EXPECT_EQ(source.drop(window_, list), std::optional<bool>(true));
  const auto report = wait_report([](const auto& r) { return r.dropped.size() >= 3; });
  EXPECT_EQ(report.dropped, (std::vector<fs::path>{a, b, c}));
  EXPECT_FALSE(report.hovering);
  EXPECT_EQ(report.left_out, 0u);
}

TEST_F(XdndTargetTest, AHostileListGivesOnlyTheRegularLocalFiles) {
  const fs::path a = file("a"), b = file("b");
  std::string list = "http://example.com/a\r\nfile://otra/" + a.string() + "\r\n" + "file://" + dir_.string() +
                     "/a%00b\r\n" + uri(dir_ / "carpeta") + uri(dir_ / "tuberia") + uri(a);
  for (int i = 0; i < 10'000; ++i) list += "file:///no/existe/" + std::to_string(i) + "\r\n";
  list += uri(b);
  testkit::XdndSource source(display_.name());
  source.enter(window_);
  ASSERT_EQ(source.position(window_, 40, 40), std::optional<bool>(true));
  EXPECT_EQ(source.drop(window_, list), std::optional<bool>(true));
  auto report = wait_report([](const auto& r) { return r.dropped.size() >= 2; });
  EXPECT_EQ(report.dropped, (std::vector<fs::path>{a, b}));

  // More than a hundred files: the first hundred, the rest counted.
  list.clear();
  for (int i = 0; i < 130; ++i) list += uri(file("f" + std::to_string(i)));
  source.enter(window_);
  ASSERT_EQ(source.position(window_, 40, 40), std::optional<bool>(true));
  EXPECT_EQ(source.drop(window_, list), std::optional<bool>(true));
  report = wait_report([](const auto& r) { return r.dropped.size() >= 100; });
  ASSERT_EQ(report.dropped.size(), 100u);
  EXPECT_EQ(report.dropped.back(), dir_ / "f99");
  EXPECT_EQ(report.left_out, 30u);
}

}  // namespace
}  // namespace vokari::platform::x11
