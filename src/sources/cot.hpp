// Weekly Commitments of Traders from the CFTC, all parts in one include:
//   cot_rows.hpp      the COT row, series finishing, catalogue codes, shared text readers
//   cot_datasets.hpp  the reporting service's three datasets, category preference, row mapping
//   cot_legacy.hpp    the legacy weekly file (fallback source)
//   cot_client.hpp    requests to the CFTC and the once-per-process fetch
//   cot_calendar.hpp  the release calendar
//   cot_archive.hpp   the refresh decision and the stored series read back from the archive
#pragma once
#include "sources/cot_archive.hpp"
#include "sources/cot_calendar.hpp"
#include "sources/cot_client.hpp"
#include "sources/cot_datasets.hpp"
#include "sources/cot_legacy.hpp"
#include "sources/cot_rows.hpp"
