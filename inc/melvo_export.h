/**
 * @file
 * melvo_export: marks the functions and data that libmelvo and libdlsched
 * export. The libraries are built with every other symbol hidden, so what a
 * program can link against is what the public headers declare with
 * MELVO_API, and nothing of the libraries' insides.
 */
#ifndef MELVO_EXPORT_H
#define MELVO_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
/** Marks a declaration as part of the libraries' interface. */
#define MELVO_API __attribute__((visibility("default")))
#else
#define MELVO_API
#endif

#endif /* MELVO_EXPORT_H */
