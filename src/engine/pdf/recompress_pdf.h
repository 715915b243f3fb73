#pragma once
// Rewrites a PDF with its large JPEG images re-encoded, unreferenced objects
// dropped and streams compressed.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "core/result.h"

namespace qv {

class MemoryBudget;

inline constexpr std::size_t PDF_IMAGE_MIN_BYTES = 10241;
inline constexpr int PDF_JPEG_QUALITY = 75;
inline constexpr std::size_t PDF_WRITE_BUFFER = 8192;

struct PdfRecompressReport {
  int images_seen = 0;      // image streams with a DCTDecode filter
  int images_replaced = 0;  // re-encoded and smaller
};

// Why a rewrite failed: the document could not be read or rewritten as it was; the work file
// could not be written (a full disk, say); or its encryption could not be kept as it was.
enum class PdfFailure { Document, Write, Encryption };

// Rewrites the PDF at `input` with its images recompressed into `work` (an existing work file,
// written from its start). An encrypted document keeps its encryption and permissions.
Status recompress_pdf(const std::filesystem::path& input, const std::filesystem::path& work, PdfFailure* why = nullptr);

// Whether the document's last KiB holds no "%%EOF": a PDF still being written, or cut short,
// before its trailer. False when the file cannot be read.
bool pdf_lacks_end_marker(const std::filesystem::path& input);

// The work of recompress_pdf, with what it did to the images.
// The written document is loaded back and checked before success is answered.
// The calling thread works on one image at a time; helper threads take an image only when
// `helpers_budget` (none: the process's) has room for it. The new images wait for the writer in
// an unnamed file beside `work`, so the document's images are never all in memory.
Result<PdfRecompressReport> recompress_pdf_report(const std::filesystem::path& input, const std::filesystem::path& work,
                                                  PdfFailure* why = nullptr, MemoryBudget* helpers_budget = nullptr);

// The most memory the recompression of one of the document's images holds (its samples, its old
// and new bytes), from the image dictionaries alone; 0 when none would be decoded or the
// document cannot be read. Images past the decode limit count for nothing: they are not decoded.
std::uint64_t pdf_image_work_bytes(const std::filesystem::path& input);

}  // namespace qv
