#pragma once
// A value or an error: the shape of every fallible operation that reports to a user. The error's
// text is what the user reads; its kind is what a caller decides on, so no control path hangs on
// the wording of a message.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qv {

// Only the failures some caller treats apart; everything else is Failed.
enum class ErrorKind {
  Failed,
  Cancelled,         // the batch or the job was cancelled
  IncompleteSource,  // the source's data ends before what it holds (a file still being written)
  NoImage,           // the clipboard holds no image
  TooLarge,          // the image is above the decode budget
  NoHandler,         // no program is registered for the file's type
  CannotOpen,        // the path to open is missing, or its opener failed
  NoVideoEngine,     // FFmpeg is missing and could not be provided
  SourceChanged,     // the source was rewritten, replaced or grown while it was compressed
};

// The kind's name on the wire (app-config/commands.json "ErrorKind" lists the same names).
inline const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Failed: return "failed";
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::IncompleteSource: return "incompleteSource";
    case ErrorKind::NoImage: return "noImage";
    case ErrorKind::TooLarge: return "tooLarge";
    case ErrorKind::NoHandler: return "noHandler";
    case ErrorKind::CannotOpen: return "cannotOpen";
    case ErrorKind::NoVideoEngine: return "noVideoEngine";
    case ErrorKind::SourceChanged: return "sourceChanged";
  }
  return "failed";
}

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Failed;
};

inline Error make_error(std::string text, ErrorKind kind = ErrorKind::Failed) { return Error{std::move(text), kind}; }
// Same kind, new text: a message prefixed or reworded on its way up still says what went wrong.
inline Error make_error(std::string text, const Error& inner) { return Error{std::move(text), inner.kind}; }

// nodiscard: a failure is handled or logged, never dropped by accident.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const std::string& error() const { return failure().text; }
  ErrorKind error_kind() const { return failure().kind; }
  // The error with its kind, to be handed on as it is.
  const Error& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_->text; }
  ErrorKind error_kind() const { return err_->kind; }
  const Error& failure() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace qv
