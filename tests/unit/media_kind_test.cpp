/*
 * Pins down how file names map to media kinds, extensions and output image formats, and what the
 * folder mirroring step copies. The classification tests are tables of plain strings and touch no
 * files. The last test builds a small source tree in a temporary directory, mirrors it into a
 * second one and checks which entries arrive.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "engine/media_kind.h"
#include "engine/output/folder_tree.h"
#include "unit/support/temp_dir.h"

using namespace qv;

// Only the text after the last dot of the file name counts, in any letter case, so
// "archive.tar.gz" is judged as "gz". A name whose only dot is the leading one has no extension,
// even below a directory.
TEST(MediaKind, KindsByExtension) {
  struct Case {
    const char* path;
    MediaKind kind;
    bool video;
  } cases[] = {
      {"PHOTO.JPG", MediaKind::Image, false},
      {"photo.jpg", MediaKind::Image, false},
      {"a/b/clip.MP4", MediaKind::Video, true},
      {"doc.Pdf", MediaKind::Pdf, false},
      {"archive.tar.gz", MediaKind::Unsupported, false},
      {"README", MediaKind::Unsupported, false},
      {".mp4", MediaKind::Unsupported, false},
      {"dir/.mp4", MediaKind::Unsupported, false},
      {"name.", MediaKind::Unsupported, false},
      {"..", MediaKind::Unsupported, false},
      {"x.ts", MediaKind::Video, true},
      {"x.mts", MediaKind::Video, true},
      {"x.m4a", MediaKind::Unsupported, false},
      {"x.icns", MediaKind::Image, false},
      {"x.apng", MediaKind::Image, false},
      {"x.svg", MediaKind::Image, false},
      {"x.hif", MediaKind::Unsupported, false},
      {"a.b.heic", MediaKind::Image, false},
      {"x.\xff\xfe", MediaKind::Unsupported, false},
  };
  // The kind and the video flag come from separate functions, so both are checked on the same path
  // to keep them in agreement.
  for (const auto& c : cases) {
    EXPECT_EQ(media_kind_of(c.path), c.kind) << c.path;
    EXPECT_EQ(is_video_extension(c.path), c.video) << c.path;
  }
}

TEST(MediaKind, Lists) {
  // Adding or removing a supported extension fails here until the count is updated.
  EXPECT_EQ(SUPPORTED_MEDIA_EXTENSIONS.size(), 30u);
  for (auto v : VIDEO_EXTENSIONS) EXPECT_TRUE(is_supported_media_extension(v)) << v;
  EXPECT_TRUE(is_supported_media_extension("JPEG"));
  EXPECT_FALSE(is_supported_media_extension(""));
  // Input is not trimmed, so a leading space makes an otherwise supported extension unknown.
  EXPECT_FALSE(is_supported_media_extension(" jpg"));
  EXPECT_FALSE(is_supported_media_extension("hif"));
  // The HEIC check is wider than the supported list: "hif" passes here although it was just
  // rejected as a supported extension.
  for (auto h : {"heic", "HEIF", "heics", "heifs", "hif", "avci"}) EXPECT_TRUE(has_heic_extension(h)) << h;
  EXPECT_FALSE(has_heic_extension("avif"));
}

TEST(MediaKind, ExtensionEdges) {
  EXPECT_FALSE(path_extension("README").has_value());
  EXPECT_FALSE(path_extension(".mp4").has_value());
  EXPECT_FALSE(path_extension("..").has_value());
  // A trailing dot gives an extension that is present but empty, unlike "README", which gives none
  // at all. An extension that is not valid UTF-8 also comes back as empty.
  EXPECT_EQ(path_extension("name.").value(), "");
  // The original letter case is kept here; lower_extension is the one that folds it.
  EXPECT_EQ(path_extension("a.tar.GZ").value(), "GZ");
  EXPECT_EQ(path_extension("x.\xff").value(), "");
  EXPECT_EQ(lower_extension("Photo.JPG"), "jpg");
}

TEST(MediaKind, FormatForExtension) {
  struct Case {
    const char* ext;
    ImageFormat f;
  } cases[] = {
      {"jpg", ImageFormat::JPEG}, {"JPEG", ImageFormat::JPEG}, {"png", ImageFormat::PNG},   {"apng", ImageFormat::PNG},
      {"gif", ImageFormat::GIF},  {"webp", ImageFormat::WebP}, {"tif", ImageFormat::TIFF},  {"tiff", ImageFormat::TIFF},
      {"bmp", ImageFormat::BMP},  {"ico", ImageFormat::ICO},   {"icns", ImageFormat::ICO},  {"avif", ImageFormat::AVIF},
      {"svg", ImageFormat::JPEG}, {"jxl", ImageFormat::JPEG},  {"heic", ImageFormat::JPEG}, {"heif", ImageFormat::JPEG},
      {"pdf", ImageFormat::JPEG}, {"", ImageFormat::JPEG},     {"xyz", ImageFormat::JPEG},
  };
  // JPEG is also the fallback: unknown, empty and non-image extensions give it, and so do image
  // types such as svg, jxl and heic.
  for (const auto& c : cases) EXPECT_EQ(image_format_for_extension(c.ext), c.f) << c.ext;
}

TEST(MediaKind, MirrorFolderTree) {
  qv::testing::TempDir src, dst;
  // Creates missing parent directories first, since opening a file for writing does not. The
  // temporary stream closes at the end of its statement, so the content is on disk before
  // mirroring starts.
  auto write = [](const std::filesystem::path& p, const std::string& s) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << s;
  };
  write(src / "notes.txt", "n");
  write(src / "LICENSE", "l");
  write(src / "photo.JPG", "j");
  write(src / "sub/clip.mp4", "v");
  write(src / "sub/deeper/data.csv", "c");
  write(src / ".git/config", "g");
  write(src / ".hidden.txt", "h");
  std::filesystem::create_directories(src / "empty");
  ASSERT_TRUE(mirror_folder_tree(src.path(), dst.path()).ok());
  namespace sfs = std::filesystem;
  EXPECT_TRUE(sfs::is_regular_file(dst / "notes.txt"));
  EXPECT_TRUE(sfs::is_regular_file(dst / "LICENSE"));
  // Media files are left out while other files are copied, with or without an extension.
  EXPECT_FALSE(sfs::exists(dst / "photo.JPG"));
  // The directory is recreated even though the only file directly inside it is a skipped video.
  EXPECT_TRUE(sfs::is_directory(dst / "sub"));
  EXPECT_FALSE(sfs::exists(dst / "sub/clip.mp4"));
  EXPECT_TRUE(sfs::is_regular_file(dst / "sub/deeper/data.csv"));
  // A leading dot excludes a whole directory as well as a single file.
  EXPECT_FALSE(sfs::exists(dst / ".git"));
  EXPECT_FALSE(sfs::exists(dst / ".hidden.txt"));
  EXPECT_TRUE(sfs::is_directory(dst / "empty"));
  EXPECT_TRUE(sfs::is_empty(dst / "empty"));
  // A source that does not exist is reported as a failed result, not treated as an empty tree.
  EXPECT_FALSE(mirror_folder_tree(src / "missing", dst.path()).ok());
}
