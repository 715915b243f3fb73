// A file's outcome in a batch: what each status says was delivered, and the one JSON entry the
// page and the history record get for it.
#include "commands/compression/batch_outcome.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// The reason decides the kind of result: without one the file counts as encoded, with one as not
// kept and skipped. The numbers agree with each other: 1000 bytes down to 400 saves 60 percent.
FileCompressionResult delivered_image(const std::string& path, const std::string& reason = "") {
  FileCompressionResult r;
  r.outcome = reason.empty() ? FileOutcome::Encoded : FileOutcome::NotKept;
  r.original_file_name = "a.png";
  r.compressed_file_path = path;
  r.original_file_size = 1000;
  r.compressed_file_size = 400;
  r.saved_percentage = 60;
  r.duration_ms = 12;
  r.actual_output_format = "webp";
  r.reason = reason;
  r.skipped = !reason.empty();
  return r;
}

VideoCompressionResult finished_video() {
  VideoCompressionResult v;
  v.original_file_name = "c.mp4";
  v.compressed_file_path = "/out/c.mp4";
  v.actual_output_format = "mp4";
  v.duration_ms = 40;
  v.original_file_size = 5000;
  v.compressed_file_size = 2000;
  return v;
}

// Holds only a name and an error, so there is no path, format or duration for the outcome to
// report.
VideoFailureRecord failed_video() { return {"c.mp4", Error{"Boom"}}; }

TEST(BatchOutcome, OnlyADeliveredFileHasAnOutput) {
  FileCompressionResult over = delivered_image("/out/a.webp");
  // Missing the size target does not undo delivery: the file keeps its path and format, and only
  // the flag differs.
  over.target_size_missed = true;
  struct Case {
    const char* name;
    BatchFileStatus status;
    // Takes the type from the member itself, so the table can hold an image, a video, a video
    // failure or nothing without naming the alternatives again.
    decltype(BatchFileOutcome::result) result;
    std::string path, format;
    std::uint64_t ms;
    std::string reason;
    bool missed;
  };
  // The path column doubles as the expected answer of delivered(): an empty path means nothing was
  // delivered. A kept file is delivered too, with its own source as the output path. The cancelled
  // case carries a complete image result and must still answer empty, zero and false, which shows
  // that the status outranks the result.
  const std::vector<Case> cases = {
      {"encoded", BatchFileStatus::Succeeded, delivered_image("/out/a.webp"), "/out/a.webp", "webp", 12, "", false},
      {"over its target", BatchFileStatus::Succeeded, over, "/out/a.webp", "webp", 12, "", true},
      {"kept", BatchFileStatus::KeptUnchanged, delivered_image("/in/a.png", "Already optimal"), "/in/a.png", "webp", 12,
       "Already optimal", false},
      {"a video", BatchFileStatus::Succeeded, finished_video(), "/out/c.mp4", "mp4", 40, "", false},
      {"a failed video", BatchFileStatus::Failed, failed_video(), "", "", 0, "", false},
      {"a failure's text", BatchFileStatus::Failed, std::monostate{}, "", "", 0, "", false},
      // What a file answered before the cancel came is not delivered once the batch says cancelled.
      {"cancelled", BatchFileStatus::Cancelled, over, "", "", 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchFileOutcome o;
    o.status = c.status;
    o.result = c.result;
    EXPECT_EQ(o.delivered(), !c.path.empty());
    EXPECT_EQ(o.output_path(), c.path);
    EXPECT_EQ(o.output_format(), c.format);
    EXPECT_EQ(o.duration_ms(), c.ms);
    EXPECT_EQ(o.reason(), c.reason);
    EXPECT_EQ(o.target_size_missed(), c.missed);
  }
}

TEST(BatchOutcome, EachStatusHasItsEntry) {
  BatchFileOutcome image;
  image.status = BatchFileStatus::Succeeded;
  image.name = "a.png";
  image.source_path = "/in/a.png";
  image.result = delivered_image("/out/a.webp");
  // The expected entry is the image result's own JSON with the source path added, so a member
  // added to that result needs no change here.
  json want = delivered_image("/out/a.webp");
  want["sourcePath"] = "/in/a.png";
  EXPECT_EQ(json(image).dump(), want.dump());

  // Starts as a copy of the delivered image, so each member that matters for the failure has to be
  // overwritten.
  BatchFileOutcome video = image;
  video.status = BatchFileStatus::Failed;
  video.name = "c.mp4";
  video.source_path = "/in/c.mp4";
  video.result = failed_video();
  video.error = "Boom";
  // A failed video's entry has no size members, whereas the plain failure below writes both sizes
  // as 0.
  EXPECT_EQ(json(video).dump(),
            R"({"error":"Boom","originalFileName":"c.mp4","sourcePath":"/in/c.mp4","success":false})");

  BatchFileOutcome failed;
  failed.status = BatchFileStatus::Failed;
  failed.name = "b.jpg";
  failed.source_path = "/in/b.jpg";
  failed.error = "Cannot read input file b.jpg";
  failed.original_size = 900;  // a failure counts nothing of the file in its entry
  EXPECT_EQ(
      json(failed).dump(),
      R"({"compressedFileSize":0,"error":"Cannot read input file b.jpg","originalFileName":"b.jpg","originalFileSize":0,"sourcePath":"/in/b.jpg","success":false})");

  // A cancelled file keeps its queued size as both sizes and names its own extension, whatever it
  // had answered.
  BatchFileOutcome cancelled = image;
  cancelled.status = BatchFileStatus::Cancelled;
  cancelled.name = "Photo.JPG";
  cancelled.source_path = "/in/Photo.JPG";
  cancelled.error = kBatchCancelledText;
  // Equal sizes, so a cancelled file shows no saving.
  cancelled.original_size = cancelled.compressed_size = 777;
  EXPECT_EQ(
      json(cancelled).dump(),
      R"({"actualOutputFormat":"jpg","compressedFileName":null,"compressedFileSize":777,"error":"Compression cancelled by user",)"
      R"("originalFileName":"Photo.JPG","originalFileSize":777,"skipped":false,"sourcePath":"/in/Photo.JPG","status":"cancelled"})");
}

}  // namespace
}  // namespace qv
