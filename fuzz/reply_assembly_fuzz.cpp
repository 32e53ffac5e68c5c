// The command channel's reply assembly: bytes from the box arrive in receive-sized pieces and
// are collected until the prompt or the buffer's end.
//
// Input: one flag byte, then pieces, each a length byte and that many bytes. The pieces are fed
// as ReadReply does: a reply ends when Append says Complete or Full, and the next piece starts
// the next reply. With bit 0 of the flag byte set, an ended reply is fed one more piece first,
// which must change nothing but what the room left allows.

#include <string>

#include "fuzzInput.h"
#include "kivex/zembo/wire/commandProtocol.h"

namespace {

using kivex::zembo::kCameraPrompt;
using kivex::zembo::kReplyBufferSize;
using kivex::zembo::ReplyAssembler;
using zembo::fuzz::Printable;

void CheckState(const ReplyAssembler& assembler, ReplyAssembler::State state) {
  const std::string_view text = assembler.Text();
  FUZZ_CHECK(text.size() <= kReplyBufferSize, "size " + std::to_string(text.size()));
  FUZZ_CHECK(assembler.Room() == kReplyBufferSize - text.size(), Printable(text));

  const bool complete = kivex::zembo::ReplyComplete(text);
  const bool prompt = text.find(kCameraPrompt) != std::string_view::npos;
  FUZZ_CHECK((state == ReplyAssembler::State::Complete) == complete, Printable(text));
  FUZZ_CHECK(
      (state == ReplyAssembler::State::Full) == (!complete && text.size() == kReplyBufferSize),
      Printable(text));
  FUZZ_CHECK(assembler.HasPrompt() == prompt, Printable(text));
  // A complete reply has its prompt; a prompt at the very start alone does not complete one.
  FUZZ_CHECK(!complete || prompt, Printable(text));

  // The reply is the text with exactly the first prompt taken out, nothing added.
  const std::string reply = assembler.Reply();
  FUZZ_CHECK(reply.size() <= text.size(), Printable(reply));
  if (prompt) {
    const std::size_t at = text.find(kCameraPrompt);
    FUZZ_CHECK(reply.size() == text.size() - kCameraPrompt.size(), Printable(text));
    FUZZ_CHECK(reply.compare(0, at, text.substr(0, at)) == 0, Printable(text));
    FUZZ_CHECK(reply.compare(at, std::string::npos, text.substr(at + kCameraPrompt.size())) == 0,
               Printable(text));
  } else {
    FUZZ_CHECK(reply == text, Printable(text));
  }
}

// Appends one piece and checks that exactly the room left of it was taken.
ReplyAssembler::State Feed(ReplyAssembler& assembler, std::string_view piece) {
  const std::string before(assembler.Text());
  const std::size_t room = assembler.Room();
  const auto state = assembler.Append(piece);
  const std::string_view taken = piece.substr(0, room);
  FUZZ_CHECK(assembler.Text().size() == before.size() + taken.size(), Printable(piece));
  FUZZ_CHECK(assembler.Text().substr(0, before.size()) == before, Printable(piece));
  FUZZ_CHECK(assembler.Text().substr(before.size()) == taken, Printable(piece));
  CheckState(assembler, state);
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zembo::fuzz::QuietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zembo::fuzz::FuzzInput input(data, size);
  const bool feedAfterEnd = (input.Byte() & 1) != 0;
  ReplyAssembler assembler;
  CheckState(assembler, ReplyAssembler::State::Waiting);
  while (!input.Empty()) {
    const auto state = Feed(assembler, input.ShortText());
    if (state == ReplyAssembler::State::Waiting) {
      continue;
    }
    if (feedAfterEnd) {
      Feed(assembler, input.ShortText());
    }
    assembler = ReplyAssembler();
  }
  return 0;
}
