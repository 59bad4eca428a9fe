/* Symbol visibility for the public C interface of kox_shared. */
#ifndef KOX_EXPORT_H
#define KOX_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define KOX_API __attribute__((visibility("default")))
#else
#define KOX_API
#endif

#ifdef __cplusplus
#define KOX_EXTERN_C_BEGIN extern "C" {
#define KOX_EXTERN_C_END }
#else
#define KOX_EXTERN_C_BEGIN
#define KOX_EXTERN_C_END
#endif

#endif /* KOX_EXPORT_H */
