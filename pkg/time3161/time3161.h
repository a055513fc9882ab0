// The time-stamp subsystem: algorithm registry, RFC 3161 tokens and their
// checks, status texts, the entropy wait at start.
#pragma once

#include "pkg/time3161/cryptohashoid.h"
#include "pkg/time3161/entropy.h"
#include "pkg/time3161/mime.h"
#include "pkg/time3161/timestamp.h"
