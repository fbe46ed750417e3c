#pragma once
// The BMP reader as a whole: phase one reads the head (BmpLayout.h); the reader then gives the
// rows (BmpReader.h), converting them (BmpRows.h) and decoding run-length data (BmpRunLength.h).

#include "platform/graphics/BmpLayout.h"
#include "platform/graphics/BmpReader.h"
#include "platform/graphics/BmpRows.h"
#include "platform/graphics/BmpRunLength.h"
