#include "browser/hvx/internal/nul_framer.h"

#include "browser/hvx/internal/str.h"

namespace hvx::internal {

base::Status NulFramer::Feed(std::string_view bytes, const OnPiece& on_piece) {
  while (!bytes.empty()) {
    const std::size_t nul = bytes.find('\0');
    const bool ends = nul != std::string_view::npos;
    const std::string_view piece = bytes.substr(0, ends ? nul : bytes.size());
    if (piece.size() > max_message_ - pending_) {
      return base::Fail(Cat("message of more than ", max_message_, " bytes"));
    }
    pending_ = ends ? 0 : pending_ + piece.size();
    // An unfinished piece is handed on only when it holds something: the rest may be a NUL alone.
    if (ends || !piece.empty()) QEL_RETURN_IF_ERROR(on_piece(piece, ends));
    bytes.remove_prefix(ends ? nul + 1 : bytes.size());
  }
  return base::Ok();
}

}  // namespace hvx::internal
