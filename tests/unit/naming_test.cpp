/*
 * Checks where an output goes and how it gets there. resolve_output_paths picks a final name from
 * the source, the format, the folder and the options, and creates a hidden work file beside it;
 * the test plays the encoder by writing to that work file, and finish_output then moves it under
 * the final name and returns the name really used. An OutputRegistry shared by the jobs of a batch
 * keeps two of them from choosing one name before either has been delivered. The steps have to run
 * in this order, since the final name shows nothing new until finish_output.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "core/fs.h"
#include "engine/output/output_paths.h"
#include "engine/output/replace_file.h"
#include "engine/output/work_file.h"
#include "unit/support/files.h"
#include "unit/support/temp_dir.h"

namespace qv {
namespace {

namespace stdfs = std::filesystem;
using qv::testing::TempDir;
using qv::testing::write;

using qv::testing::slurp;

// Uses the source for both reading and naming, as for a file that was not converted beforehand.
// Everything else keeps its default, so a test that needs a format code sets it afterwards.
FileContext ctx_for(const stdfs::path& source, const std::string& source_ext, const std::string& output_ext,
                    bool in_place = false) {
  FileContext c;
  c.input_path = source;
  c.naming_path = source;
  c.source_ext = source_ext;
  c.output_ext = output_ext;
  c.in_place = in_place;
  return c;
}

// Each test gets a folder with two sources that share the stem "photo", so converting both to one
// format makes their names collide.
class Naming : public ::testing::Test {
 protected:
  void SetUp() override {
    src = dir / "src";
    // Only the path is set. The folder does not exist yet, so a test that resolves into it also
    // shows that it gets created.
    out = dir / "out";
    write(src / "photo.jpg", "JPEGSOURCE");
    write(src / "photo.png", "PNGSOURCE");
  }
  void TearDown() override { reset_replace_ops(); }
  TempDir dir;
  stdfs::path src, out;
};

// The suffix "_compressed" appears where the output would otherwise take the source's own name, or
// where the options ask for it. Extensions are compared as text, so jpg to jpeg already counts as
// a new name. Of relativePath only the folders are used, and ".." removes a folder added before it
// but never climbs above the output folder: in "../../tmp/./b/../c/x.jpg" the first two have
// nothing to remove, b is added and removed again, and tmp/c remains.
TEST_F(Naming, FolderOutputTable) {
  struct Case {
    const char* label;
    const char* source;  // file in src/
    const char* src_ext;
    const char* out_ext;
    const char* folder;  // "src", "out"
    const char* options;
    const char* expect;  // relative to dir
  } cases[] = {
      {"other folder keeps the name", "photo.jpg", "jpg", "jpg", "out", R"({})", "out/photo.jpg"},
      {"source folder, same format", "photo.jpg", "jpg", "jpg", "src", R"({})", "src/photo_compressed.jpg"},
      {"source folder, new format", "photo.png", "png", "jpeg", "src", R"({})", "src/photo.jpeg"},
      {"jpg and jpeg differ in names", "photo.jpg", "jpg", "jpeg", "src", R"({})", "src/photo.jpeg"},
      {"keepOriginalFilename false", "photo.jpg", "jpg", "jpg", "out", R"({"keepOriginalFilename":false})",
       "out/photo_compressed.jpg"},
      {"preserveFolderStructure false", "photo.jpg", "jpg", "webp", "out",
       R"({"preserveFolderStructure":false,"relativePath":"Album/photo.jpg"})", "out/photo_compressed.webp"},
      {"keepOriginalFilename 0 counts as on", "photo.jpg", "jpg", "jpg", "out", R"({"keepOriginalFilename":0})",
       "out/photo.jpg"},
      {"relativePath sub-folders", "photo.jpg", "jpg", "jpg", "out", R"({"relativePath":"Album/2024/pic.jpg"})",
       "out/Album/2024/photo.jpg"},
      {"relativePath without folder", "photo.jpg", "jpg", "jpg", "out", R"({"relativePath":"pic.jpg"})",
       "out/photo.jpg"},
      {"relativePath not text", "photo.jpg", "jpg", "jpg", "out", R"({"relativePath":5})", "out/photo.jpg"},
      {"traversal ../x.jpg", "photo.jpg", "jpg", "jpg", "out", R"({"relativePath":"../x.jpg"})", "out/photo.jpg"},
      {"traversal /etc/x.jpg", "photo.jpg", "jpg", "jpg", "out", R"({"relativePath":"/etc/x.jpg"})",
       "out/etc/photo.jpg"},
      {"traversal a/../../x.jpg", "photo.jpg", "jpg", "jpg", "out", R"({"relativePath":"a/../../x.jpg"})",
       "out/photo.jpg"},
      {"traversal deep", "photo.jpg", "jpg", "jpg", "out", R"({"relativePath":"../../tmp/./b/../c/x.jpg"})",
       "out/tmp/c/photo.jpg"},
  };
  for (const auto& c : cases) {
    // Every row gets its own folder, because a file left by an earlier row could turn the expected
    // name into a numbered one.
    TempDir fresh;
    const stdfs::path s = fresh / "src", o = fresh / "out";
    write(s / c.source, "SOURCE");
    const std::string folder = std::string(c.folder) == "src" ? s.string() : o.string();
    FileContext ctx = ctx_for(s / c.source, c.src_ext, c.out_ext);
    const OutputPaths p = resolve_output_paths(ctx, folder, read_compression_options(json::parse(c.options)));
    const stdfs::path want = fresh.path() / c.expect;
    EXPECT_EQ(p.final_path, want.string()) << c.label;
    // For an output in a folder the target is the final name itself. In place with the same format
    // it is the work file instead, as a later test shows.
    EXPECT_EQ(p.target_path, want) << c.label;
    // Written beside the final name under a hidden work name, never under the final name itself.
    EXPECT_EQ(p.work_path.parent_path(), want.parent_path()) << c.label;
    EXPECT_TRUE(is_work_file_name(p.work_path.filename().string())) << c.label << ": " << p.work_path;
    EXPECT_TRUE(p.work_created) << c.label;
    EXPECT_FALSE(stdfs::exists(want)) << c.label << ": nothing under the final name yet";
    EXPECT_FALSE(p.replaces_existing) << c.label;
    EXPECT_TRUE(stdfs::is_directory(want.parent_path())) << c.label << ": output folder created";
    // A path that had left the temporary folder would start with ".." when written relative to it.
    const auto rel = want.lexically_relative(fresh.path());
    EXPECT_NE(*rel.begin(), "..") << c.label;
    EXPECT_EQ(slurp(s / c.source), "SOURCE") << c.label << ": the source stays";
  }
}

// Text made only of spaces and tabs counts as no folder at all, and the output then goes below the
// user's documents folder.
TEST_F(Naming, BlankOutputFolderMeansDocumentsQuorvane) {
  setenv("XDG_DOCUMENTS_DIR", (dir / "Docs").c_str(), 1);
  const OutputPaths p =
      resolve_output_paths(ctx_for(src / "photo.jpg", "jpg", "jpg"), "  \t ", read_compression_options(json::object()));
  // The environment belongs to the whole process, so the variable is removed right after the call
  // that needs it and the later tests do not see it.
  unsetenv("XDG_DOCUMENTS_DIR");
  EXPECT_EQ(p.final_path, (dir / "Docs" / "Quorvane" / "photo.jpg").string());
  EXPECT_TRUE(stdfs::is_directory(dir / "Docs" / "Quorvane"));
}

// Only a wholly blank folder text is special. Spaces around a real name are part of it and must
// not be trimmed, or the output would land in a different folder.
TEST_F(Naming, OutputFolderIsUsedWithItsSpaces) {
  const std::string folder = (dir / " spaced ").string();
  const OutputPaths p =
      resolve_output_paths(ctx_for(src / "photo.jpg", "jpg", "jpg"), folder, read_compression_options(json::object()));
  EXPECT_EQ(p.final_path, (dir / " spaced " / "photo.jpg").string());
  EXPECT_TRUE(stdfs::is_directory(dir / " spaced "));
}

// Names are tried in order until a free one is found: the plain name and " (1)" are taken, so the
// first output becomes " (2)", while the second finds only its plain name taken and becomes "
// (1)". In the source's folder an existing file may be the user's own, so it is stepped around and
// not replaced.
TEST_F(Naming, SourceFolderNeverOverwritesAnotherFile) {
  write(src / "photo_compressed.jpg", "EARLIER");
  write(src / "photo_compressed (1).jpg", "EARLIER1");
  write(src / "photo.jpeg", "OTHER");
  const OutputPaths a = resolve_output_paths(ctx_for(src / "photo.jpg", "jpg", "jpg"), src.string(),
                                             read_compression_options(json::object()));
  EXPECT_EQ(a.final_path, (src / "photo_compressed (2).jpg").string());
  EXPECT_FALSE(stdfs::exists(a.final_file)) << "no placeholder under the final name";
  EXPECT_TRUE(a.work_created);
  EXPECT_TRUE(stdfs::exists(a.work_path));
  const OutputPaths b = resolve_output_paths(ctx_for(src / "photo.png", "png", "jpeg"), src.string(),
                                             read_compression_options(json::object()));
  EXPECT_EQ(b.final_path, (src / "photo (1).jpeg").string());
  EXPECT_EQ(slurp(src / "photo_compressed.jpg"), "EARLIER");
  EXPECT_EQ(slurp(src / "photo_compressed (1).jpg"), "EARLIER1");
  EXPECT_EQ(slurp(src / "photo.jpeg"), "OTHER");
}

// In a separate folder a file of the same name is taken for the result of an earlier run and is
// replaced. The registry does not change that: it knows only the names claimed in this batch, not
// what lies on the disk.
TEST_F(Naming, SeparateFolderReplacesAnEarlierOutput) {
  write(out / "photo.jpg", "EARLIER RUN");
  OutputRegistry claims;
  const OutputPaths p = resolve_output_paths(ctx_for(src / "photo.jpg", "jpg", "jpg"), out.string(),
                                             read_compression_options(json::object()), &claims);
  EXPECT_EQ(p.final_path, (out / "photo.jpg").string());
  EXPECT_TRUE(p.replaces_existing);
  write(p.work_path, "THIS RUN");
  EXPECT_EQ(*finish_output(p), (out / "photo.jpg").string());
  EXPECT_EQ(slurp(out / "photo.jpg"), "THIS RUN");
}

// Nothing is delivered in this test, so the disk shows no conflict between the two sources. Only
// the claim made by the first call moves the second one on to " (1)".
TEST_F(Naming, TwoSourcesOfOneBatchNeverShareAnOutput) {
  OutputRegistry claims;
  const json opts = json::object();
  const OutputPaths a = resolve_output_paths(ctx_for(src / "photo.png", "png", "jpeg"), out.string(),
                                             read_compression_options(opts), &claims);
  const OutputPaths b = resolve_output_paths(ctx_for(src / "photo.jpg", "jpg", "jpeg"), out.string(),
                                             read_compression_options(opts), &claims);
  EXPECT_EQ(a.final_path, (out / "photo.jpeg").string());
  EXPECT_EQ(b.final_path, (out / "photo (1).jpeg").string());
  // The same in the source's own folder, and in place with a format change.
  const OutputPaths c = resolve_output_paths(ctx_for(src / "photo.png", "png", "webp"), src.string(),
                                             read_compression_options(opts), &claims);
  const OutputPaths d = resolve_output_paths(ctx_for(src / "photo.jpg", "jpg", "webp"), src.string(),
                                             read_compression_options(opts), &claims);
  EXPECT_EQ(c.final_path, (src / "photo.webp").string());
  EXPECT_EQ(d.final_path, (src / "photo (1).webp").string());
  const OutputPaths e =
      resolve_output_paths(ctx_for(src / "photo.png", "png", "gif", true), "", read_compression_options(opts), &claims);
  const OutputPaths f =
      resolve_output_paths(ctx_for(src / "photo.jpg", "jpg", "gif", true), "", read_compression_options(opts), &claims);
  EXPECT_EQ(e.final_path, (src / "photo.gif").string());
  EXPECT_EQ(f.final_path, (src / "photo (1).gif").string());
  // Without a registry (a single file) the same names come back.
  const OutputPaths g =
      resolve_output_paths(ctx_for(src / "photo.jpg", "jpg", "jpeg"), out.string(), read_compression_options(opts));
  EXPECT_EQ(g.final_path, (out / "photo.jpeg").string());
}

TEST_F(Naming, ConcurrentBatchesNeverShareANameInTheSourceFolder) {
  // Separate batches (no shared registry) may pick the same free name; the delivery never
  // replaces a file that took it meanwhile, so each output lands under a name of its own.
  std::vector<std::string> names(8);
  // The vector of names already has its 8 elements and each thread writes only its own, so no lock
  // is needed.
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      const OutputPaths p = resolve_output_paths(ctx_for(src / "photo.jpg", "jpg", "jpg"), src.string(),
                                                 read_compression_options(json::object()));
      write(p.work_path, "OUTPUT " + std::to_string(i));
      // The returned name is kept, not p.final_path, because the delivery may have to move on to
      // another number when that name was taken in the meantime.
      names[i] = finish_output(p).value();
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 8u);
  // Distinct names alone would not show that no output was overwritten, so each file is also
  // checked for the text of its own thread.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(slurp(names[i]), "OUTPUT " + std::to_string(i)) << names[i];
  EXPECT_EQ(slurp(src / "photo.jpg"), "JPEGSOURCE");
}

// Eight threads claim the same 100 names, 800 attempts in all. Each name may be won only once, so
// exactly 100 succeed. A lower count would mean a name was lost, a higher one that two threads got
// the same name.
TEST_F(Naming, RegistryIsSafeAcrossThreads) {
  OutputRegistry claims;
  std::atomic<int> won{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 100; ++k)
        if (claims.claim(out / testing::numbered("f", k, ".jpg"))) ++won;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(won.load(), 100);
  // Claims are compared after the path is normalised, so a "." in the middle does not make it a
  // different file.
  EXPECT_TRUE(claims.claimed(out / "." / "f1.jpg"));
}

TEST_F(Naming, InPlaceSameFormatReplacesTheSource) {
  // The mode is set to one that a newly made file would not usually get, so finding it again at
  // the end shows that it was carried over to the replacement.
  chmod((src / "photo.jpg").c_str(), 0640);
  const OutputPaths p = resolve_output_paths(ctx_for(src / "photo.jpg", "jpg", "jpg", true), "",
                                             read_compression_options(json::object()));
  // The work name starts with a dot and carries the process id, then a number and, if needed, a
  // counter. It ends in the output's extension.
  const std::regex work_name(R"(\.photo\.qv-tmp-)" + std::to_string(getpid()) + R"(-\d+(-\d+)?\.jpg)");
  EXPECT_TRUE(std::regex_match(p.work_path.filename().string(), work_name)) << p.work_path;
  EXPECT_EQ(p.work_path.parent_path(), src);
  // In place there is no separate target: the result stays in the work file until finish_output
  // puts it over the source.
  EXPECT_EQ(p.target_path, p.work_path);
  EXPECT_EQ(p.final_path, (src / "photo.jpg").string());
  EXPECT_TRUE(p.replaces_existing);
  EXPECT_TRUE(stdfs::exists(p.work_path)) << "created exclusively";
  write(p.work_path, "COMPRESSED");
  EXPECT_EQ(*finish_output(p), (src / "photo.jpg").string());
  EXPECT_EQ(slurp(src / "photo.jpg"), "COMPRESSED");
  EXPECT_FALSE(stdfs::exists(p.work_path));
  struct stat st {};
  ASSERT_EQ(stat((src / "photo.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the source's permission bits are kept";
}

// With a new format the output has a different name from the source, so the move does not replace
// the source and it has to be removed as a separate step. The second half repeats this with the
// new name already taken: the other file stays as it is, the output gets a number, and it still
// takes over the source's permission bits.
TEST_F(Naming, InPlaceFormatChangeLeavesOnlyTheNewFile) {
  {
    const OutputPaths p = resolve_output_paths(ctx_for(src / "photo.png", "png", "jpeg", true), "",
                                               read_compression_options(json::object()));
    EXPECT_EQ(p.final_path, (src / "photo.jpeg").string());
    write(p.work_path, "JPEG FROM PNG");
    EXPECT_EQ(*finish_output(p), (src / "photo.jpeg").string());
    EXPECT_EQ(slurp(src / "photo.jpeg"), "JPEG FROM PNG");
    EXPECT_FALSE(stdfs::exists(src / "photo.png"));
  }
  chmod((src / "photo.jpg").c_str(), 0600);
  write(src / "photo.jpeg", "SOMEONE ELSE");
  const OutputPaths p = resolve_output_paths(ctx_for(src / "photo.jpg", "jpg", "jpeg", true), "",
                                             read_compression_options(json::object()));
  EXPECT_EQ(p.final_path, (src / "photo (1).jpeg").string());
  write(p.work_path, "NEWFORMAT");
  EXPECT_EQ(*finish_output(p), (src / "photo (1).jpeg").string());
  EXPECT_EQ(slurp(src / "photo (1).jpeg"), "NEWFORMAT");
  EXPECT_FALSE(stdfs::exists(src / "photo.jpg"));
  EXPECT_EQ(slurp(src / "photo.jpeg"), "SOMEONE ELSE");
  struct stat st {};
  ASSERT_EQ(stat((src / "photo (1).jpeg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// No extension is added to a source that has none, since the result would then stand beside the
// source and not replace it. The work file does carry the extension of the format.
TEST_F(Naming, SourceWithoutExtensionInPlaceIsItsOwnFinalPath) {
  write(src / "README", "X");
  const OutputPaths p =
      resolve_output_paths(ctx_for(src / "README", "jpeg", "jpeg", true), "", read_compression_options(json::object()));
  EXPECT_EQ(p.final_path, (src / "README").string());
  EXPECT_EQ(p.work_path.extension(), ".jpeg");
}

TEST_F(Naming, FailedReplacementKeepsTheWorkFileAndTheSource) {
  const OutputPaths p = resolve_output_paths(ctx_for(src / "photo.jpg", "jpg", "jpg", true), "",
                                             read_compression_options(json::object()));
  write(p.work_path, "COMPRESSED");
  // Stands in for rename and fails as the system call does, with -1 and errno set, as if the file
  // were busy.
  replace_ops().rename = [](const char*, const char*) {
    errno = EBUSY;
    return -1;
  };
  ::testing::internal::CaptureStderr();
  const std::string reported = finish_output(p, OutputKind::Image).value();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // A failed replacement is not reported as an error. The result is good, so the caller is given
  // the work file's path, and both the source and the compressed data are still there.
  EXPECT_EQ(reported, p.work_path.string());
  EXPECT_EQ(slurp(src / "photo.jpg"), "JPEGSOURCE");
  EXPECT_EQ(slurp(p.work_path), "COMPRESSED");
  EXPECT_NE(err.find("[Quorvane] Failed to replace in-place image " + (src / "photo.jpg").string() + ": "),
            std::string::npos)
      << err;
  ::testing::internal::CaptureStderr();
  (void)finish_output(p, OutputKind::Pdf);
  (void)finish_output(p, OutputKind::Tiff);
  // The same output can be finished again because the failed attempts leave the work file in
  // place. The kind changes only the word used in the message.
  const std::string err2 = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err2.find("Failed to replace in-place PDF "), std::string::npos);
  EXPECT_NE(err2.find("Failed to replace in-place TIFF "), std::string::npos);
}

// Both names stand for one file on the disk, so opening out/photo.jpg for writing would empty the
// source as well. A separate work file avoids this, because moving it into place replaces only the
// name in the output folder.
TEST_F(Naming, HardLinkOfTheSourceInTheOutputFolderIsReplacedNotTruncated) {
  stdfs::create_directories(out);
  stdfs::create_hard_link(src / "photo.jpg", out / "photo.jpg");
  const OutputPaths p = resolve_output_paths(ctx_for(src / "photo.jpg", "jpg", "jpg"), out.string(),
                                             read_compression_options(json::object()));
  EXPECT_TRUE(p.replaces_existing);
  EXPECT_EQ(p.final_path, (out / "photo.jpg").string());
  EXPECT_EQ(p.work_path.parent_path(), out) << "the work file sits beside its target";
  EXPECT_NE(p.work_path, out / "photo.jpg");
}

// Here the job is not in place, so the source stays even though the format changes.
TEST_F(Naming, FolderOutputIsDeliveredUnderItsName) {
  const OutputPaths p = resolve_output_paths(ctx_for(src / "photo.jpg", "jpg", "png"), out.string(),
                                             read_compression_options(json::object()));
  write(p.work_path, "PNG");
  EXPECT_EQ(*finish_output(p), (out / "photo.png").string());
  EXPECT_FALSE(stdfs::exists(p.work_path));
  EXPECT_EQ(slurp(src / "photo.jpg"), "JPEGSOURCE");
}

// The format text comes from outside and would become part of the file name, so slashes and dots
// in it must not be able to change the folder. The extension falls back to "jpg" in both calls,
// the first with a format code for JPEG and the second without one set.
TEST_F(Naming, FormatTextCannotLeaveTheFolder) {
  FileContext c = ctx_for(src / "photo.jpg", "jpg", "x/../../../escaped");
  c.format_code = ImageFormat::JPEG;
  const OutputPaths p = resolve_output_paths(c, out.string(), read_compression_options(json::object()));
  EXPECT_EQ(p.final_path, (out / "photo.jpg").string());
  const OutputPaths q =
      resolve_output_paths(ctx_for(src / "photo.jpg", "jpg", "..", true), "", read_compression_options(json::object()));
  EXPECT_EQ(q.final_path, (src / "photo.jpg").string()) << "the written JPEG replaces its own source";
  EXPECT_EQ(q.work_path.parent_path(), src);
}

TEST_F(Naming, StemFallsBackToFile) {
  // The two bytes are not valid UTF-8, so no usable stem can be read from the name, and "file"
  // takes its place while the extension stays.
  const stdfs::path odd = src / std::string("\xff\xfe.png");
  write(odd, "X");
  const OutputPaths p =
      resolve_output_paths(ctx_for(odd, "png", "png"), out.string(), read_compression_options(json::object()));
  EXPECT_EQ(p.final_path, (out / "file.png").string());
}

TEST_F(Naming, WorkFilesAreExclusiveWithACounter) {
  std::set<stdfs::path> names;
  for (int i = 0; i < 20; ++i) {
    const auto w = make_work_file(src, "photo", "jpg");
    ASSERT_TRUE(w.ok()) << w.error();
    // insert reports false for a name that is already in the set, so any repeated name fails here.
    EXPECT_TRUE(names.insert(*w).second) << *w;
  }
  // Within one millisecond the counter makes the names differ.
  bool counted = false;
  for (const auto& n : names)
    counted |= std::regex_search(n.filename().string(), std::regex(R"(qv-tmp-\d+-\d+-\d+\.jpg$)"));
  EXPECT_TRUE(counted);
  // A missing folder is an error at this level. Output folders are created by
  // resolve_output_paths, not by make_work_file.
  EXPECT_FALSE(make_work_file(dir / "missing", "photo", "jpg").ok());
}

// Two jobs of a batch with one stem and format (photo.png and photo.jpg to jpg): when one has
// delivered its output and the other makes its work file right then, the first one's clean-up
// must not remove the second one's file, whatever the clock shows.
TEST_F(Naming, AWorkFileNameIsNeverHandedOutTwice) {
  const CompressionOptions options = read_compression_options(json::object());
  // A reused name would depend on timing, on both work files being made within one tick of the
  // clock, so the sequence is repeated many times.
  for (int i = 0; i < 50; ++i) {
    const OutputPaths first = resolve_output_paths(ctx_for(src / "photo.png", "png", "jpg"), out.string(), options);
    ASSERT_TRUE(first.work_created);
    write(first.work_path, "FIRST");
    auto delivered = finish_output(first);
    ASSERT_TRUE(delivered.ok()) << delivered.error();
    const OutputPaths second = resolve_output_paths(ctx_for(src / "photo.jpg", "jpg", "jpg"), out.string(), options);
    ASSERT_TRUE(second.work_created);
    // The order matters: the first work name became free on delivery, and the second work file
    // exists before this clean-up runs. If both had the same name, this call would delete the
    // second job's file.
    remove_work_file(first, *delivered);  // what the first job does on its way out
    EXPECT_NE(second.work_path, first.work_path);
    ASSERT_TRUE(stdfs::exists(second.work_path)) << "round " << i << ": " << second.work_path;
    // Nothing delivers the second file, so it is removed here and does not pile up over the
    // rounds.
    remove_work_file(second);
  }
}

TEST_F(Naming, CopySourceToReplacesWholeOrNotAtAll) {
  OutputPaths paths;
  paths.naming_path = paths.input_path = src / "photo.jpg";
  write(out / "photo.jpg", "OLD");
  EXPECT_TRUE(copy_source_to(paths, src / "photo.jpg", out / "photo.jpg", true).ok());
  EXPECT_EQ(slurp(out / "photo.jpg"), "JPEGSOURCE");
  // The copy fails because its source is missing, and the earlier content has to survive that.
  // This works only if the target is left alone until the whole copy is ready.
  EXPECT_FALSE(copy_source_to(paths, src / "missing.jpg", out / "photo.jpg", true).ok());
  EXPECT_EQ(slurp(out / "photo.jpg"), "JPEGSOURCE");
  // The target's folder is not created on the way, so a copy into a missing one fails.
  EXPECT_FALSE(copy_source_to(paths, src / "photo.jpg", dir / "nowhere" / "photo.jpg", true).ok());
  // Searching backwards from position 0 can match only at the very start, so this looks for a
  // leading dot, which work names have and delivered ones here do not.
  for (const auto& e : stdfs::directory_iterator(out))
    EXPECT_EQ(e.path().filename().string().rfind(".", 0), std::string::npos) << "no work file left: " << e.path();
}

}  // namespace
}  // namespace qv
