/*
 * Supplies JavaScript source that defines the helper functions of proxy scripts, kept as one
 * string literal that C++ hands out unchanged. The helpers run inside the script's engine: isInNet
 * calls dnsResolve for a host that is not a dotted IPv4 address, so the host must have defined
 * that function by then. The weekday, time and date helpers first split off a trailing "GMT" and
 * then compare against the local or universal clock. The one state kept between calls is
 * shExpMatch's cache of compiled patterns; its keys start with a space so that a pattern like
 * "constructor" does not hit a property every object inherits.
 */
#include "app/browser_net/pac/pac_prelude.h"

namespace rorer_edazuri::browser_proxy::pac {

namespace {

// Written for the sandbox's engine (ECMAScript 5.1). Names that start with "__pac" are the
// prelude's own.
constexpr std::string_view kPrelude = R"js(
function __pacLower(text) { return String(text).toLowerCase(); }

// The dotted IPv4 address as a 32-bit number, or null.
function __pacIpv4(text) {
  var parts = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(text));
  if (!parts) return null;
  var value = 0;
  for (var i = 1; i <= 4; i++) {
    var part = Number(parts[i]);
    if (part > 255) return null;
    value = value * 256 + part;
  }
  return value;
}

// The last argument "GMT" asks for universal time; it is taken off the list.
function __pacArguments(list) {
  var values = Array.prototype.slice.call(list);
  var gmt = values.length > 0 && values[values.length - 1] === 'GMT';
  if (gmt) values.pop();
  return { values: values, gmt: gmt };
}

// Whether `value` lies in [from, to], or, when from is past to, in the range that wraps around.
function __pacWithin(value, from, to) {
  return from <= to ? (value >= from && value <= to) : (value >= from || value <= to);
}

function isPlainHostName(host) { return String(host).indexOf('.') < 0; }

// Scripts call this for every request, often a hundred times: the first character of the tail
// is compared before any text is lowered.
function dnsDomainIs(host, domain) {
  if (typeof host !== 'string') host = String(host);
  if (typeof domain !== 'string') domain = String(domain);
  var start = host.length - domain.length;
  if (start < 0) return false;
  if (domain.length === 0) return true;
  if ((host.charCodeAt(start) | 32) !== (domain.charCodeAt(0) | 32)) return false;
  var tail = host.substring(start);
  return tail === domain || tail.toLowerCase() === domain.toLowerCase();
}

function localHostOrDomainIs(host, hostdom) {
  host = __pacLower(host);
  hostdom = __pacLower(hostdom);
  if (host === hostdom) return true;
  return host.indexOf('.') < 0 && hostdom.substring(0, host.length + 1) === host + '.';
}

function dnsDomainLevels(host) { return String(host).split('.').length - 1; }

function convert_addr(ip) {
  var value = __pacIpv4(ip);
  return value === null ? 0 : value;
}

function isInNet(host, pattern, mask) {
  var address = __pacIpv4(host) !== null ? String(host) : dnsResolve(host);
  if (!address) return false;
  var a = __pacIpv4(address), p = __pacIpv4(pattern), m = __pacIpv4(mask);
  if (a === null || p === null || m === null) return false;
  return ((a & m) >>> 0) === ((p & m) >>> 0);
}

// Patterns are compiled once; scripts test the same few patterns for every request. The cache
// starts afresh when it grows past a few hundred patterns.
var __pacPatterns = { count: 0, compiled: {} };

function shExpMatch(text, pattern) {
  if (typeof pattern !== 'string') pattern = String(pattern);
  if (typeof text !== 'string') text = String(text);
  var key = ' ' + pattern;
  var expression = __pacPatterns.compiled[key];
  if (!expression) {
    var source = pattern.replace(/[.+^${}()|[\]\\\/]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
    expression = new RegExp('^' + source + '$');
    if (__pacPatterns.count >= 256) __pacPatterns = { count: 0, compiled: {} };
    __pacPatterns.compiled[key] = expression;
    __pacPatterns.count++;
  }
  return expression.test(text);
}

var __pacDays = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var __pacMonths = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];

function weekdayRange() {
  var args = __pacArguments(arguments);
  var now = new Date();
  var today = args.gmt ? now.getUTCDay() : now.getDay();
  var from = __pacDays.indexOf(String(args.values[0]).toUpperCase());
  var to = args.values.length > 1 ? __pacDays.indexOf(String(args.values[1]).toUpperCase()) : from;
  if (from < 0 || to < 0) return false;
  return __pacWithin(today, from, to);
}

// Hours alone, hours and minutes, or hours, minutes and seconds; a range starts at its first time
// and ends before its second.
function timeRange() {
  var args = __pacArguments(arguments);
  var v = args.values.map(Number);
  var now = new Date();
  var h = args.gmt ? now.getUTCHours() : now.getHours();
  var m = args.gmt ? now.getUTCMinutes() : now.getMinutes();
  var s = args.gmt ? now.getUTCSeconds() : now.getSeconds();
  var clock = h * 3600 + m * 60 + s, from, to;
  switch (v.length) {
    case 1: return h === v[0];
    case 2: from = v[0] * 3600; to = v[1] * 3600; break;
    case 4: from = v[0] * 3600 + v[1] * 60; to = v[2] * 3600 + v[3] * 60; break;
    case 6: from = v[0] * 3600 + v[1] * 60 + v[2]; to = v[3] * 3600 + v[4] * 60 + v[5]; break;
    default: return false;
  }
  if (from === to) return clock === from;
  return from < to ? (clock >= from && clock < to) : (clock >= from || clock < to);
}

// Each argument is a day (1 to 31), a month name or a year (four digits); the arguments of one
// call form one date, or two dates of the same shape that bound a range.
function dateRange() {
  var args = __pacArguments(arguments);
  var now = new Date();
  var today = {
    day: args.gmt ? now.getUTCDate() : now.getDate(),
    month: args.gmt ? now.getUTCMonth() : now.getMonth(),
    year: args.gmt ? now.getUTCFullYear() : now.getFullYear()
  };
  var fields = [];
  for (var i = 0; i < args.values.length; i++) {
    var value = args.values[i];
    var month = __pacMonths.indexOf(String(value).toUpperCase());
    if (month >= 0) fields.push({ kind: 'month', value: month });
    else if (typeof value === 'number' && value >= 1 && value <= 31) fields.push({ kind: 'day', value: value });
    else if (typeof value === 'number' && value > 31) fields.push({ kind: 'year', value: value });
    else return false;
  }
  var half = fields.length === 1 ? 1 : fields.length / 2;
  if (fields.length === 0 || fields.length > 6 || half !== Math.floor(half)) return false;
  var weight = { year: 10000, month: 100, day: 1 };
  function measure(list) {
    var total = 0;
    for (var j = 0; j < list.length; j++) total += list[j].value * weight[list[j].kind];
    return total;
  }
  var first = fields.slice(0, half), second = fields.length === 1 ? first : fields.slice(half);
  for (var k = 0; k < half; k++) if (first[k].kind !== second[k].kind) return false;
  var current = measure(first.map(function (f) { return { kind: f.kind, value: today[f.kind] }; }));
  var from = measure(first), to = measure(second);
  var hasYear = first.some(function (f) { return f.kind === 'year'; });
  return hasYear ? (current >= from && current <= to) : __pacWithin(current, from, to);
}
)js";

}  // namespace

// The view points at a string literal and stays valid for the whole run. Ranges in this source may
// wrap: weekdayRange("FRI", "MON") compares 5 with 1 and so accepts Saturday, 6. timeRange(22, 6)
// runs from second 79200 to second 21600, so 23:00 (82800) is inside and 6:00 is outside.
// dateRange turns a date into one number, with months counted from 0: 15 March is 2 * 100 + 15 =
// 215, and a year adds 10000 times itself. Ranges with a year do not wrap; those without one do,
// so December to January works.
std::string_view pac_prelude() { return kPrelude; }

}  // namespace rorer_edazuri::browser_proxy::pac
