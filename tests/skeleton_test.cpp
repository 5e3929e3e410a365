#include <gtest/gtest.h>

#include "encoder/encoder_state.h"

// The state record is value-initialized, so every field of a fresh record is zero.
TEST(Skeleton, StateIsZeroInitialized) {
  auto* s = new encoder_state();
  EXPECT_EQ(s->validity_marker, 0u);
  EXPECT_EQ(s->measuring_decoder, nullptr);
  delete s;
}
