/* gnuzip.h - a deflate encoder that writes what GNU gzip 1.12 writes.
 *
 * GNU gzip's deflate (gzip -1 to -9) departs from every zlib setting on
 * inputs longer than a block or so, so the .gz files it makes (Debian's
 * changelogs and manual pages among them) cannot be rebuilt by zlib. The
 * files beside this header are zlib 1.2.13's encoder, altered where GNU gzip
 * differs (the notice at the top of deflate.c lists the changes) and
 * renamed so that they link beside the system zlib.
 *
 * qk_gnuzip_init prepares a z_stream (zalloc, zfree and opaque as zlib
 * wants them; zeroed means the defaults) for a raw deflate stream (no
 * header or trailer) at GNU gzip's `level`, 1 to 9; qk_gnuzip_deflate and
 * qk_gnuzip_deflateEnd then behave as zlib's deflate and deflateEnd. The
 * output equals GNU gzip's for the same input whatever the pieces the input
 * is handed over in, when it ends with Z_FINISH and no other flush is used.
 * Returns zlib's codes.
 */
#ifndef QK_GNUZIP_H
#define QK_GNUZIP_H

#include <zlib.h>

#ifdef __cplusplus
extern "C" {
#endif

int qk_gnuzip_init(z_streamp strm, int level);
int qk_gnuzip_deflate(z_streamp strm, int flush);
int qk_gnuzip_deflateEnd(z_streamp strm);

#ifdef __cplusplus
}
#endif

#endif
