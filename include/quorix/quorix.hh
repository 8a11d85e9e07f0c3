// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// The one header applications include.

#include <quorix/clock.hh>
#include <quorix/context.hh>
#include <quorix/frame.hh>
#include <quorix/log.hh>
#include <quorix/media_stream.hh>
#include <quorix/rtcp.hh>
#include <quorix/session.hh>
#include <quorix/stats.hh>
#include <quorix/util.hh>
#include <quorix/version.hh>
