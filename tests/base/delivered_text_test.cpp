/*
 * Runs a table of received texts through deliverable_text and compares the exact bytes that come
 * out. Rows with characters that must go are paired with rows of close neighbours that must stay,
 * so a range that is too wide fails as well as one that is too narrow.
 */
#include "base/delivered_text.h"

#include <gtest/gtest.h>

#include <string>

namespace parlen {
namespace {

using namespace std::string_literals;

struct DeliveryCase {
  const char* what;
  // A std::string, because a C string would end at the embedded NUL; the row with that byte also
  // needs the s suffix to keep its full length.
  std::string received;
  std::string delivered;
};

// Only the control character itself goes, so "[2J" remains as harmless text once its ESC is
// removed. Some literals are split because a hex escape takes in every hex digit that follows, as
// the "d" after \x17 would be.
const DeliveryCase kDeliveryCases[] = {
    {"plain text", "Hello there, world.", "Hello there, world."},
    {"tab and newline stay", "one\ttwo\nthree", "one\ttwo\nthree"},
    {"letters of other scripts stay",
     "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",
     "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
    {"a bracketed paste's end and a CSI", "Hello\x1b[201~ there\x1b[2J end", "Hello[201~ there[2J end"},
    {"an OSC title ended by BEL", "a\x1b]0;owned\x07z", "a]0;ownedz"},
    {"NUL does not cut the text", "before\0after"s, "beforeafter"},
    {"carriage return, backspace, EOT, DC4 to ETB",
     "a\rb\bc\x04\x14\x15\x16\x17"
     "d",
     "abcd"},
    {"DEL", "rm\x7f-rf", "rm-rf"},
    {"C1 controls, CSI U+009B among them",
     "a\xC2\x80\xC2\x9B"
     "31mb\xC2\x9F",
     "a31mb"},
    {"the next code points after C1 stay", "\xC2\xA0\xC2\xA9", "\xC2\xA0\xC2\xA9"},
    {"bidi embeddings and overrides U+202A-U+202E",
     "a\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAEz", "az"},
    {"bidi isolates U+2066-U+2069", "a\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9z", "az"},
    {"neighbours of the bidi controls stay", "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
     "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
    {"ill-formed bytes become U+FFFD", "a\xC3z\xFF", "a\xEF\xBF\xBDz\xEF\xBF\xBD"},
    {"an ESC hidden in an overlong form stays harmless", "\xC0\x9B[2J", "\xEF\xBF\xBD\xEF\xBF\xBD[2J"},
    {"empty", "", ""},
};

TEST(DeliverableText, WithholdsWhatATerminalWouldActOn) {
  for (const DeliveryCase& c : kDeliveryCases) EXPECT_EQ(deliverable_text(c.received), c.delivered) << c.what;
}

}  // namespace
}  // namespace parlen
