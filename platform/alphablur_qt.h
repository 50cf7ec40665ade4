// A Gaussian blur of an 8-bit alpha plane, shared by the drop shadows of text and of vector objects.
#pragma once

#include <cstdint>
#include <vector>

// Blurs Alpha (W x H values, rows from the top) in place with a separable Gaussian: sigma a third
// of Radius, the kernel reaching Radius, edges repeated. The caller clamps Radius; a radius of 0
// (or not finite) leaves the plane as it is.
void GaussianBlurAlpha(std::vector<uint8_t>& Alpha, int32_t W, int32_t H, double Radius);
