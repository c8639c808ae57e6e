#pragma once
// The JSON reader, writer, byte counter and generic value in one include.
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
