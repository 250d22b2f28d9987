/* The digest of the block tests' golden run (FNV-1a over every output and the
   final histories of a fixed sequence of layouts and parameter steps). Plain
   C: the block test and the compatibility host on old glibc both hold to it. */
#ifndef YULM_TEST_LOWPASS_GOLDEN_H
#define YULM_TEST_LOWPASS_GOLDEN_H

#define YULM_LOWPASS_GOLDEN_DIGEST 0xfb4e73e7de48629eull

#endif
