// Internals behind the exported line table, buffer and converter
// functions. Each does what the exported function of the same name with
// the "csl" prefix does, with the same results (the Va forms take the
// arguments of the variadic ones); none throws.
#ifndef KOX_SRC_CSL_CSL_H_
#define KOX_SRC_CSL_CSL_H_

#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "kox/csl.h"
#include "kox/status.h"

namespace kox::csl {

// Line tables (table.cc).
CslTable TblFree(CslTable tbl);
CslTable FileRead(FILE* fp);
int FileWrite(FILE* fp, CslTable tbl);
CslTable LineInsert(CslTable tbl, const char* line, int index);
CslTable LineReplace(CslTable tbl, const char* line, int index);
CslTable LineDelete(CslTable tbl, int index);
CslTable StrTokTable(const char* text, size_t length, const char* delimiters);
char* TblToStr(CslTable tbl, const char* separator);

// The growable text buffer (buf.cc).
KoxStatus BufInit(CslBuf** buf, size_t initial_length);
KoxStatus BufKill(CslBuf** buf);
KoxStatus BufReset(CslBuf* buf);
KoxStatus BufMemAdd(CslBuf* buf);
KoxStatus BufStrcat(CslBuf* buf, const void* bytes, size_t count);
int VaBufSnprintf(CslBuf* buf, const char* format, va_list args);
KoxStatus BufLog(CslBuf* buf, int level);

// Converters (convert.cc).
int YesOrNo(char* text, int release);
int StrToSec(const char* text);
char* ConvertBase(int value, int base);
int IsNumeric(const char* text);
char* VaPrintf(const char* format, va_list args);
char* ToLower(char* text);
char* ToUpper(char* text);

}  // namespace kox::csl

#endif  // KOX_SRC_CSL_CSL_H_
