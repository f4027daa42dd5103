// The decoder's public interface: the one door between the packed-stream
// decoder and everything built on it. Plain C, usable from C and C++.
//
// A packed stream holds the pixels of one mx-by-my image of 16-bit values,
// first axis fastest, as predictively coded differences in blocks of 1 to 128
// two's complement fields of one width (0, 4, 5, 6, 7, 8, 16 or 32 bits),
// least significant bit first. It carries no header, length or extents.
#ifndef QOLVAN_DECODER_H
#define QOLVAN_DECODER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The two unpacking entries. Every argument is passed by address, in the
// order n, cmpr, mx, my, img; nothing is returned or reported.
//
// They unpack the stream in cmpr into the mx*my elements of img, each of which
// ends in 0..65535. Both read every byte of cmpr as 0..255; they differ only in
// the element type cmpr is declared with.
//
// Guarantees, for any arguments:
//  - only the first ceil(B/8) bytes of cmpr are read (B: the bits up to and
//    including the last pixel's field), never byte n or beyond, however large
//    n is; a stream shorter than that reads as if padded with zero bytes;
//  - only the mx*my elements of img are written;
//  - with mx <= 0, my <= 0, or mx*my above 2^31 - 1, nothing is read or
//    written at all;
//  - with mx == 1 the prediction reads the element being decoded, so what the
//    caller left in img matters; with mx >= 2 it does not.
void qolvan(const int32_t *n, const char *cmpr, const int32_t *mx,
            const int32_t *my, int32_t *img);
void qolvan3(const int32_t *n, const int8_t *cmpr, const int32_t *mx,
             const int32_t *my, int32_t *img);

// Walks the block headers of the stream in cmpr (n bytes) for an mx-by-my
// image without decoding any pixel; the cost is one step per block.
//
// Returns the number of bytes ceil(B/8) that the unpacking entries read when
// that number is at most n: the stream is complete. A result above n means the
// stream is too short; the result is then a lower bound on what a complete
// stream needs (at least n + 1). An empty or refused image (the cases in which
// the entries do nothing) needs 0 bytes. Reads nothing at or beyond byte n,
// nor beyond the most bytes a stream of an mx-by-my image can need (38 bits
// a pixel, in whole bytes). A long stream is walked in a few pieces at once,
// and where the CPU has AVX-512 with VBMI, runs of short blocks (of one or
// two fields, or of up to 127 bits), of short streams too, are walked by
// lengths worked out ahead for every bit of the stream: then any byte
// below both bounds may be read, past ceil(B/8) too. A short stream on
// other CPUs has, like the entries, only header bytes among the first
// ceil(B/8) read. Ahead of its walks it asks the CPU to fetch cache lines
// up to 2 KiB past the header each is at (a hint, which reads nothing),
// never at or beyond byte n.
int64_t qolvan_stream_bytes(const unsigned char *cmpr, int64_t n, int32_t mx,
                            int32_t my);

// The unpacking entry for a stream whose headers the caller has walked
// (by value, not by address): need must be what qolvan_stream_bytes
// returned for these n bytes (or for a copy of their first need bytes, then
// with n == need), mx and my. With need <= n (the stream is complete; a
// caller refuses a shorter stream before decoding, so nothing is written for
// it) it unpacks as qolvan3 does with n, with the same guarantees, without
// walking the headers again: a decode by qolvan_stream_bytes and this entry
// walks each header once. A need above n, or negative, is ignored: the
// decode then walks for itself, as qolvan3's does.
void qolvan_unpack_walked(int32_t n, const unsigned char *cmpr, int32_t mx, int32_t my,
                          int64_t need, int32_t *img);

// Hands the result of a walk the caller has just made to the next call of
// an unpacking entry on this thread, so that the decode does not walk the
// same headers again: need must be what qolvan_stream_bytes returned for
// these n bytes at cmpr, mx and my (by value, as the entry's arguments will
// be), with the bytes unchanged since. The next entry called on this thread
// takes it where its arguments are these (same cmpr address, n, mx, my) and
// need <= n, as qolvan_unpack_walked takes its need; any other call ignores
// it. Either way that call forgets it: a result is used once at most.
void qolvan_expect_walked(const void *cmpr, int32_t n, int32_t mx, int32_t my, int64_t need);

#ifdef __cplusplus
}
#endif

#endif
