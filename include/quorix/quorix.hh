#pragma once

// The one header applications include.

#include <quorix/clock.hh>
#include <quorix/frame.hh>
#include <quorix/util.hh>
#include <quorix/version.hh>
