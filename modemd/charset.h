// charset: conversion between ISO-8859-1 and the modem's "PCCP437" character
// set, byte by byte through two fixed tables (which are not inverse).
#pragma once

#include <stddef.h>

// ISO-8859-1 to PCCP437: out receives len bytes.
void Iso2Pcc(const unsigned char *in, size_t len, unsigned char *out);

// PCCP437 to ISO-8859-1: out receives len bytes.
void Pcc2Iso(const unsigned char *in, size_t len, unsigned char *out);
