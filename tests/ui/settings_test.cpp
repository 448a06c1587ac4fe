// The settings and name files: the reader's rows (bytes → settings, voice gain), the
// writer's exact bytes, and files that are too long, binary, a FIFO or missing.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "src/mixer/mixer.h"
#include "src/ui/settings.h"

namespace vokari::ui {
namespace {

// One case for the reader: `gain` is the voice gain in thousandths that follows from the parsed
// `voces_db`, not from the text. The default 6 dB gives 1000 · 10^(6/20) = 1995.26, cut to 1995;
// 12 dB gives 3981 and -20 dB gives 100.
struct ReadRow {
  const char* name;
  std::string bytes;
  Settings expected;
  std::uint32_t gain;
};

// Starts from the defaults, so a row states just the fields its bytes should alter. The parameter
// is a plain function pointer, so the lambdas passed here cannot capture anything.
Settings with(void (*change)(Settings&)) {
  Settings s;
  change(s);
  return s;
}

TEST(SettingsFile, ReaderRows) {
  const std::vector<ReadRow> rows = {
      {"empty file: defaults", "", Settings{}, 1995},
      {"default file",
       "eco=1\nvoces_db=6\nnivelar2=0\nruido=1\nptt=0\ncalidad=0\naviso=1\nsonido=1\nparpadeo=1\ngrafica=0\n",
       Settings{}, 1995},
      {"crlf reads like lf", "eco=0\r\nnivelar2=1\r\nptt=1\r\n", with([](Settings& s) {
         // The carriage return has to go before the value is compared: "1\r" would otherwise read
         // as off, as "1 " does for `eco` below, and `nivelar2` and `ptt` would stay false.
         s.eco = false;
         s.nivelar2 = true;
         s.ptt = true;
       }),
       1995},
      {"last line without line feed counts", "grafica=1", with([](Settings& s) { s.grafica = true; }), 1995},
      {"flag 1 and blank is off", "eco=1 \n", with([](Settings& s) { s.eco = false; }), 1995},
      {"flag words are off", "ruido=true\naviso=01\nsonido=\nparpadeo= 1\n", with([](Settings& s) {
         // A flag is on just for the exact text "1"; "true", "01", an empty value and " 1" all
         // read as off. These four flags are on by default, so the row also tells "read as off"
         // from "line ignored".
         s.ruido = false;
         s.aviso = false;
         s.sonido = false;
         s.parpadeo = false;
       }),
       1995},
      {"key in capitals is ignored", "ECO=0\n", Settings{}, 1995},
      {"key with blank is ignored", "eco =0\n", Settings{}, 1995},
      {"line without equals skipped", "eco\nptt=1\n", with([](Settings& s) { s.ptt = true; }), 1995},
      {"value keeps a second equals", "calidad==1\n", Settings{}, 1995},
      {"last line wins", "ptt=1\nptt=0\n", Settings{}, 1995},
      {"voces letters: 6", "voces_db=abc\n", Settings{}, 1995},
      {"voces 12", "voces_db=12\n", with([](Settings& s) { s.voces_db = 12; }), 3981},
      {"voces 0", "voces_db=0\n", with([](Settings& s) { s.voces_db = 0; }), 1000},
      {"voces with plus and exponent", "voces_db=+1.2e1\n", with([](Settings& s) { s.voces_db = 12; }), 3981},
      {"voces negative", "voces_db=-20\n", with([](Settings& s) { s.voces_db = -20; }), 100},
      {"voces -inf gives 0", "voces_db=-Infinity\n",
       with([](Settings& s) { s.voces_db = -std::numeric_limits<float>::infinity(); }), 0},
      {"voces inf saturates", "voces_db=iNf\n",
       with([](Settings& s) { s.voces_db = std::numeric_limits<float>::infinity(); }), 4294967295u},
      {"voces huge saturates", "voces_db=1e60\n",
       with([](Settings& s) { s.voces_db = std::numeric_limits<float>::infinity(); }), 4294967295u},
      {"bad voces resets an earlier one", "voces_db=3\nvoces_db=x\n", Settings{}, 1995},
      {"voces hex is no number", "voces_db=0x10\n", Settings{}, 1995},
      {"voces nan(...) is no number", "voces_db=nan(1)\n", Settings{}, 1995},
      {"voces blank before is no number", "voces_db= 3\n", Settings{}, 1995},
      {"voces double sign", "voces_db=+-3\n", Settings{}, 1995},
      {"calidad 7 kept", "calidad=7\n", with([](Settings& s) { s.calidad = 7; }), 1995},
      {"calidad plus", "calidad=+2\n", with([](Settings& s) { s.calidad = 2; }), 1995},
      {"calidad max", "calidad=4294967295\n", with([](Settings& s) { s.calidad = 4294967295u; }), 1995},
      {"calidad overflow 0", "calidad=2\ncalidad=4294967296\n", Settings{}, 1995},
      {"calidad minus 0", "calidad=-1\n", Settings{}, 1995},
      {"calidad empty 0", "calidad=7\ncalidad=\n", Settings{}, 1995},
      {"calidad plus alone 0", "calidad=+\n", Settings{}, 1995},
      {"unknown keys ignored", "tema=oscuro\n=1\n", Settings{}, 1995},
  };
  // Fields are compared one by one so that a failure names both the row and the field.
  for (const auto& row : rows) {
    const Settings got = parse_settings(row.bytes);
    EXPECT_EQ(got.eco, row.expected.eco) << row.name;
    EXPECT_EQ(got.nivelar2, row.expected.nivelar2) << row.name;
    EXPECT_EQ(got.ruido, row.expected.ruido) << row.name;
    EXPECT_EQ(got.ptt, row.expected.ptt) << row.name;
    EXPECT_EQ(got.calidad, row.expected.calidad) << row.name;
    EXPECT_EQ(got.aviso, row.expected.aviso) << row.name;
    EXPECT_EQ(got.sonido, row.expected.sonido) << row.name;
    EXPECT_EQ(got.parpadeo, row.expected.parpadeo) << row.name;
    EXPECT_EQ(got.grafica, row.expected.grafica) << row.name;
    // NaN is unequal even to itself, so both sides must first agree on being NaN before the values
    // are compared. Infinities compare equal normally and go through the plain check.
    EXPECT_EQ(std::isnan(got.voces_db), std::isnan(row.expected.voces_db)) << row.name;
    if (!std::isnan(got.voces_db)) {
      EXPECT_EQ(got.voces_db, row.expected.voces_db) << row.name;
    }
    // The gain is worked out from the parsed value, so this covers reader and mixer together:
    // "1e60" exceeds a float, becomes infinity, and the gain stops at 4294967295, the largest
    // 32-bit value.
    EXPECT_EQ(mixer::voice_gain_from_db(got.voces_db), row.gain) << row.name;
  }
  // Plain "NaN" is accepted as a number, unlike "nan(1)" above, which falls back to 6. The gain
  // must then be a defined 0, since converting NaN to an integer is undefined in C++.
  const Settings nan = parse_settings("voces_db=NaN\n");
  EXPECT_TRUE(std::isnan(nan.voces_db));
  EXPECT_EQ(mixer::voice_gain_from_db(nan.voces_db), 0u);
}

TEST(SettingsFile, WriterBytes) {
  // Key order, the line feed after the last line and "6" without decimals are all fixed here. The
  // reader's "default file" row takes the same bytes, so changing the format means changing both.
  EXPECT_EQ(format_settings(Settings{}),
            "eco=1\nvoces_db=6\nnivelar2=0\nruido=1\nptt=0\ncalidad=0\naviso=1\nsonido=1\nparpadeo=1\ngrafica=0\n");
  Settings s;
  s.eco = false;
  s.voces_db = 7.5f;
  s.calidad = 7;
  s.grafica = true;
  EXPECT_EQ(format_settings(s),
            "eco=0\nvoces_db=7.5\nnivelar2=0\nruido=1\nptt=0\ncalidad=7\naviso=1\nsonido=1\nparpadeo=1\ngrafica=1\n");
  struct Row {
    float value;
    const char* text;
  };
  // The text is the shortest that names the same float, written without an exponent: 0.1f gives
  // "0.1", not its longer exact value, while 1e20f is spelled out in all its digits.
  for (const Row& r : {Row{6.0f, "6"}, Row{7.5f, "7.5"}, Row{-3.0f, "-3"}, Row{0.1f, "0.1"}, Row{12.0f, "12"},
                       Row{1e20f, "100000002004087734272"}, Row{0.3f, "0.3"}}) {
    EXPECT_EQ(shortest_float_text(r.value), r.text);
  }
  // Every written value reads back as the same float.
  for (float v : {0.1f, 1.0f / 3.0f, -7.25f, 11.999999f, 3.4e38f, 1e-30f}) {
    // Exact equality is intended: a writer that rounded to a few decimals would lose 1.0f / 3.0f
    // or turn 1e-30f into 0.
    Settings w;
    w.voces_db = v;
    EXPECT_EQ(parse_settings(format_settings(w)).voces_db, v) << v;
  }
}

class UserFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests running at the same time out of each other's
    // folder.
    dir_ = std::filesystem::temp_directory_path() / ("vokari-ui-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same id would otherwise bring its old files
    // into this test.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& name, const std::string& bytes) {
    // The temporary stream is destroyed at the end of the statement, so the bytes are on file
    // before the next call reads them.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir_;
};

TEST_F(UserFiles, HostileSettingsFilesGiveDefaults) {
  // Missing.
  EXPECT_EQ(read_settings(dir_), Settings{});
  // 10 MB of valid lines: too long, never read whole.
  std::string big;
  while (big.size() < 10'000'000) big += "ptt=1\n";
  // Every line is valid and sets `ptt`, so a reader that used just the beginning of the file would
  // return `ptt` on and fail the comparison.
  write("ajustes.txt", big);
  EXPECT_EQ(read_settings(dir_), Settings{});
  // Exactly at the limit it is read.
  std::string limit = "ptt=1\n";
  // Pads to exactly `kMaxUserFile` bytes with empty lines, which the reader skips, so `ptt=1`
  // still counts.
  limit.resize(kMaxUserFile, '\n');
  write("ajustes.txt", limit);
  EXPECT_TRUE(read_settings(dir_).ptt);
  // Binary (not UTF-8).
  write("ajustes.txt", std::string("ptt=1\n\xff\xfe\x00", 9));
  // The valid first line is dropped along with the rest: bad bytes reject the whole file. The
  // explicit length 9 keeps the final zero byte in the string.
  EXPECT_EQ(read_settings(dir_), Settings{});
  // A FIFO with no writer: never waited on.
  std::filesystem::remove(dir_ / "ajustes.txt");
  ASSERT_EQ(::mkfifo((dir_ / "ajustes.txt").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so a regression here would
  // show as a hang, not as a failed check.
  EXPECT_EQ(read_settings(dir_), Settings{});
  // A folder of that name.
  std::filesystem::remove(dir_ / "ajustes.txt");
  std::filesystem::create_directory(dir_ / "ajustes.txt");
  EXPECT_EQ(read_settings(dir_), Settings{});
}

TEST_F(UserFiles, NameIsTrimmedAndCheckedUtf8) {
  EXPECT_EQ(read_display_name(dir_), "");
  write("nombre.txt", "  Ana \r\n");
  EXPECT_EQ(read_display_name(dir_), "Ana");
  // The literal is split because a hex escape takes in every hex digit that follows: "\x83"
  // directly before "Ana" would swallow the A. Blanks go from both ends, while the line feed
  // inside the name stays.
  write("nombre.txt",
        "\xC2\xA0\xE2\x80\x83"
        "Ana\nMar\xC3\xAD"
        "a\xE3\x80\x80\t");  // NBSP, EM SPACE, ideographic space
  EXPECT_EQ(read_display_name(dir_),
            "Ana\nMar\xC3\xAD"
            "a");
  // One invalid byte discards the whole name, including the readable part before it.
  write("nombre.txt", "Ana\xff");
  EXPECT_EQ(read_display_name(dir_), "");
  write("nombre.txt", "   ");
  EXPECT_EQ(read_display_name(dir_), "");
}

TEST_F(UserFiles, WritersReplaceWholeFilesOwnerOnly) {
  // Longer than any settings text written below, so a save that overwrote without shortening the
  // file would leave a tail of x.
  write("ajustes.txt", std::string(5000, 'x'));
  Settings s;
  s.sonido = false;
  save_settings(dir_, s);
  s.sonido = true;
  save_settings(dir_, s);
  // `sonido` is back to its default in the second save, so the file must equal the default text,
  // with nothing left of the first save.
  EXPECT_EQ(read("ajustes.txt"), format_settings(Settings{}));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "ajustes.txt").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. The old file was created with
  // ordinary permissions, so a save must not simply inherit them.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  save_display_name(dir_, "  Beto \n");
  EXPECT_EQ(read("nombre.txt"), "Beto");
  // A missing data folder is not created, and nothing fails.
  save_settings(dir_ / "no", Settings{});
  save_display_name(dir_ / "no", "x");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no"));
}

}  // namespace
}  // namespace vokari::ui
