// The player script "/flvplayer.js" of the stream and recording player pages. It plays an FLV stream
// in a video element through the browser's Media Source Extensions: it reads the FLV tags as they
// arrive and writes them as fragmented MP4 (ISO BMFF boxes built in the script), so no plug-in and no
// outside library is needed. Served as a static resource (StaticResources.cpp).
#include "server/pages/StaticResources.h"

// Holds a browser script as one constant character array, with its length beside it. In the
// script, play() puts a video element in the page and starts a Player, whose read loop hands
// fetched chunks to an FLVReader that calls onTag for complete tags. Decoder configurations fix
// the tracks, addFrame files frames as samples, flush packs the samples into a fragment, and pump
// appends queued segments to the source buffer one at a time. The Player object carries the state
// these steps share: the tracks, the time base, the queue and the failed and ended flags.
extern const char kFLVPlayerScript[] =
    R"QVXJS(/* flvplayer.js of the relay server: plays an FLV stream (the live "/stream/<name>.flv" or a stored FLV
   recording) in a video element through Media Source Extensions. The FLV tags are read as they arrive
   and rewritten in the page as fragmented MP4 (H.264 video, AAC audio): one initialisation segment
   (ftyp, moov) once the decoder configurations are known, then one fragment (moof, mdat) per batch of
   frames. Other audio codecs are left out (the video still plays). No outside library. */
var FLVPlayer = (function () {
  "use strict";

  var kLiveLatency = 3.0;      // seconds: a live player further behind the newest frame jumps ahead
  var kKeepBehind = 30.0;      // seconds of played media kept in the buffer
  var kReadAhead = 30.0;       // seconds: a stored file is read no further ahead of the play position
  var kConfigTagLimit = 200;   // tags read at most before the tracks are fixed without a missing config
  var kMaxTagSize = 16 << 20;  // a tag body larger than this ends the stream as malformed

  // ----- Byte writing -----

  function concat(parts) {
    var length = 0, i, at = 0;
    for (i = 0; i < parts.length; ++i) length += parts[i].length;
    var out = new Uint8Array(length);
    for (i = 0; i < parts.length; ++i) { out.set(parts[i], at); at += parts[i].length; }
    return out;
  }
  function u8(v) { return [v & 0xff]; }
  function u16(v) { return [(v >>> 8) & 0xff, v & 0xff]; }
  function u24(v) { return [(v >>> 16) & 0xff, (v >>> 8) & 0xff, v & 0xff]; }
  function u32(v) { return [(v >>> 24) & 0xff, (v >>> 16) & 0xff, (v >>> 8) & 0xff, v & 0xff]; }
  function u64(v) { return u32(Math.floor(v / 4294967296)).concat(u32(v % 4294967296)); }
  function bytes(list) { return new Uint8Array(list); }
  function fourcc(s) { return [s.charCodeAt(0), s.charCodeAt(1), s.charCodeAt(2), s.charCodeAt(3)]; }
  function zeros(n) { var a = []; for (var i = 0; i < n; ++i) a.push(0); return a; }

  // An ISO BMFF box: 32-bit size, the type, then the payloads (Uint8Arrays or byte lists) in order.
  function box(type) {
    var parts = [null];
    for (var i = 1; i < arguments.length; ++i) {
      var p = arguments[i];
      parts.push(p instanceof Uint8Array ? p : bytes(p));
    }
    var size = 8;
    for (i = 1; i < parts.length; ++i) size += parts[i].length;
    parts[0] = bytes(u32(size).concat(fourcc(type)));
    return concat(parts);
  }
  // A full box: as box(), with the version byte and the 24-bit flags first.
  function fullBox(type, version, flags) {
    var args = [type, [version & 0xff].concat(u24(flags))];
    for (var i = 3; i < arguments.length; ++i) args.push(arguments[i]);
    return box.apply(null, args);
  }

  var kMatrix = [].concat(u32(0x00010000), u32(0), u32(0), u32(0), u32(0x00010000), u32(0), u32(0), u32(0),
                          u32(0x40000000));

  // ----- Initialisation segment -----

  function mvhd(nextTrackId) {
    return fullBox("mvhd", 0, 0, [].concat(u32(0), u32(0), u32(1000), u32(0), u32(0x00010000), u16(0x0100),
                                           zeros(10), kMatrix, zeros(24), u32(nextTrackId)));
  }
  function tkhd(track) {
    return fullBox("tkhd", 0, 3, [].concat(u32(0), u32(0), u32(track.id), u32(0), u32(0), zeros(8), u16(0),
                                           u16(0), u16(track.video ? 0 : 0x0100), u16(0), kMatrix,
                                           u32(track.width * 65536), u32(track.height * 65536)));
  }
  function mdhd(track) {
    return fullBox("mdhd", 0, 0, [].concat(u32(0), u32(0), u32(track.timescale), u32(0), u16(0x55c4), u16(0)));
  }
  function hdlr(track) {
    var name = track.video ? "VideoHandler" : "SoundHandler", list = [];
    for (var i = 0; i < name.length; ++i) list.push(name.charCodeAt(i));
    return fullBox("hdlr", 0, 0, [].concat(u32(0), fourcc(track.video ? "vide" : "soun"), zeros(12), list, [0]));
  }
  function esds(track) {
    // ES_Descriptor (3) holding the DecoderConfigDescriptor (4: AAC, audio stream) with the
    // AudioSpecificConfig (5), and the SLConfigDescriptor (6).
    var asc = Array.prototype.slice.call(track.config);
    var decoderSpecific = [5, asc.length].concat(asc);
    var decoderConfig = [4, 13 + decoderSpecific.length, 0x40, 0x15].concat(u24(0), u32(0), u32(0),
                                                                             decoderSpecific);
    var es = [3, 3 + decoderConfig.length + 3].concat(u16(track.id), [0], decoderConfig, [6, 1, 2]);
    return fullBox("esds", 0, 0, es);
  }
  function sampleEntry(track) {
    if (track.video) {
      var compressor = zeros(32);
      return box("avc1", [].concat(zeros(6), u16(1), zeros(16), u16(track.width), u16(track.height),
                                   u32(0x00480000), u32(0x00480000), u32(0), u16(1), compressor, u16(0x0018),
                                   u16(0xffff)),
                 box("avcC", track.config));
    }
    return box("mp4a", [].concat(zeros(6), u16(1), zeros(8), u16(track.channels), u16(16), u16(0), u16(0),
                                 u32((track.timescale & 0xffff) * 65536)),
               esds(track));
  }
  function trak(track) {
    var header = track.video ? fullBox("vmhd", 0, 1, zeros(8)) : fullBox("smhd", 0, 0, zeros(4));
    var dinf = box("dinf", fullBox("dref", 0, 0, u32(1), fullBox("url ", 0, 1)));
    var stbl = box("stbl", fullBox("stsd", 0, 0, u32(1), sampleEntry(track)), fullBox("stts", 0, 0, u32(0)),
                   fullBox("stsc", 0, 0, u32(0)), fullBox("stsz", 0, 0, u32(0), u32(0)),
                   fullBox("stco", 0, 0, u32(0)));
    return box("trak", tkhd(track), box("mdia", mdhd(track), hdlr(track), box("minf", header, dinf, stbl)));
  }
  function initSegment(tracks) {
    var ftyp = box("ftyp", [].concat(fourcc("isom"), u32(512), fourcc("isom"), fourcc("iso6"), fourcc("avc1"),
                                     fourcc("mp41")));
    var parts = ["moov", mvhd(tracks.length + 1)], i;
    for (i = 0; i < tracks.length; ++i) parts.push(trak(tracks[i]));
    var trex = [];
    for (i = 0; i < tracks.length; ++i)
      trex.push(fullBox("trex", 0, 0, [].concat(u32(tracks[i].id), u32(1), u32(0), u32(0), u32(0))));
    parts.push(box.apply(null, ["mvex"].concat(trex)));
    return concat([ftyp, box.apply(null, parts)]);
  }

  // ----- Media fragments -----

  // One fragment with the samples of every track that has some: moof (mfhd, a traf per track: tfhd,
  // tfdt, trun) and one mdat holding the tracks' samples one track after the other.
  function fragment(sequence, tracks) {
    var used = [], i;
    for (i = 0; i < tracks.length; ++i) if (tracks[i].ready.length) used.push(tracks[i]);
    if (!used.length) return null;
    var build = function (offsets) {
      var trafs = [];
      for (var t = 0; t < used.length; ++t) {
        var track = used[t], rows = [];
        for (var s = 0; s < track.ready.length; ++s) {
          var sample = track.ready[s];
          rows = rows.concat(u32(sample.duration), u32(sample.data.length),
                             u32(sample.key ? 0x02000000 : 0x01010000), u32(sample.cts | 0));
        }
        // trun flags: data offset, duration, size, flags and composition offset (signed, version 1).
        var trun = fullBox("trun", 1, 0x000f01, [].concat(u32(track.ready.length), u32(offsets[t]), rows));
        trafs.push(box("traf", fullBox("tfhd", 0, 0x020000, u32(track.id)),
                       fullBox("tfdt", 1, 0, u64(track.ready[0].dts)), trun));
      }
      return box.apply(null, ["moof", fullBox("mfhd", 0, 0, u32(sequence))].concat(trafs));
    };
    var sizes = [], total = 0;
    for (i = 0; i < used.length; ++i) {
      var size = 0;
      for (var s = 0; s < used[i].ready.length; ++s) size += used[i].ready[s].data.length;
      sizes.push(size);
      total += size;
    }
    var moofLength = build(zeros(used.length)).length, offsets = [], at = moofLength + 8;
    for (i = 0; i < used.length; ++i) { offsets.push(at); at += sizes[i]; }
    var parts = [build(offsets), bytes(u32(total + 8).concat(fourcc("mdat")))];
    for (i = 0; i < used.length; ++i) {
      for (s = 0; s < used[i].ready.length; ++s) parts.push(used[i].ready[s].data);
      used[i].ready = [];
    }
    return concat(parts);
  }

  // ----- H.264 and AAC configurations -----

  // Width and height from the first SPS of an AVC decoder configuration record; null when it cannot
  // be read.
  function spsSize(record) {
    if (record.length < 8 || (record[5] & 0x1f) < 1) return null;
    var length = (record[6] << 8) | record[7];
    if (record.length < 8 + length || length < 4) return null;
    var rbsp = [];
    for (var i = 8 + 1; i < 8 + length; ++i) {
      if (i >= 8 + 3 && record[i] === 3 && record[i - 1] === 0 && record[i - 2] === 0) continue;
      rbsp.push(record[i]);
    }
    var bit = 0;
    var read = function (n) {
      var v = 0;
      for (var k = 0; k < n; ++k, ++bit) {
        if ((bit >> 3) >= rbsp.length) throw new Error("short SPS");
        v = v * 2 + ((rbsp[bit >> 3] >> (7 - (bit & 7))) & 1);
      }
      return v;
    };
    var ue = function () {
      var zeroBits = 0;
      while (read(1) === 0) if (++zeroBits > 30) throw new Error("bad SPS");
      return (1 << zeroBits) - 1 + read(zeroBits);
    };
    var se = function () { var v = ue(); return v & 1 ? (v + 1) / 2 : -v / 2; };
    try {
      var profile = read(8);
      read(16);
      ue();
      var chromaFormat = 1, separateColour = 0;
      if ([100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135].indexOf(profile) >= 0) {
        chromaFormat = ue();
        if (chromaFormat === 3) separateColour = read(1);
        ue(); ue(); read(1);
        if (read(1)) {
          for (var list = 0; list < (chromaFormat !== 3 ? 8 : 12); ++list) {
            if (!read(1)) continue;
            var last = 8, next = 8, count = list < 6 ? 16 : 64;
            for (var j = 0; j < count; ++j) {
              if (next !== 0) next = (last + se() + 256) % 256;
              last = next === 0 ? last : next;
            }
          }
        }
      }
      ue();
      var pocType = ue();
      if (pocType === 0) ue();
      else if (pocType === 1) {
        read(1); se(); se();
        for (var c = ue(); c > 0; --c) se();
      }
      ue(); read(1);
      var widthMbs = ue() + 1, heightUnits = ue() + 1, frameMbsOnly = read(1);
      if (!frameMbsOnly) read(1);
      read(1);
      var cropX = 0, cropY = 0;
      if (read(1)) {
        var left = ue(), right = ue(), top = ue(), bottom = ue();
        var arrayType = separateColour ? 0 : chromaFormat;
        var unitX = arrayType === 0 ? 1 : (arrayType === 3 ? 1 : 2);
        var unitY = (arrayType === 0 || arrayType === 3 ? 1 : (arrayType === 2 ? 1 : 2)) * (2 - frameMbsOnly);
        cropX = (left + right) * unitX;
        cropY = (top + bottom) * unitY;
      }
      return {width: widthMbs * 16 - cropX, height: heightUnits * 16 * (2 - frameMbsOnly) - cropY};
    } catch (e) {
      return null;
    }
  }

  var kAacRates = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350];

  function hex2(v) { return (v < 16 ? "0" : "") + v.toString(16); }

  // ----- FLV reading -----

  // Reads an FLV byte stream given in pieces of any size; calls onTag(type, timestamp, body) per tag.
  // Returns an error text when the stream is not FLV or a tag is malformed, else null.
  function FLVReader(onTag) {
    this.onTag = onTag;
    this.pending = new Uint8Array(0);
    this.headerDone = false;
    this.flags = 0;
  }
  FLVReader.prototype.push = function (chunk) {
    var data = this.pending.length ? concat([this.pending, chunk]) : chunk, at = 0;
    if (!this.headerDone) {
      if (data.length < 13) { this.pending = data; return null; }
      if (data[0] !== 0x46 || data[1] !== 0x4c || data[2] !== 0x56) return "not an FLV stream";
      var offset = ((data[5] << 24) >>> 0) + (data[6] << 16) + (data[7] << 8) + data[8];
      if (offset < 9 || offset > 1024) return "bad FLV header";
      if (data.length < offset + 4) { this.pending = data; return null; }
      this.flags = data[4];
      this.headerDone = true;
      at = offset + 4;  // the header and the first previous-tag size
    }
    while (data.length - at >= 11) {
      var type = data[at] & 0x1f, size = (data[at + 1] << 16) | (data[at + 2] << 8) | data[at + 3];
      if (size > kMaxTagSize) return "FLV tag too large";
      if (data.length - at < 11 + size + 4) break;
      var timestamp = ((data[at + 7] << 24) >>> 0) + (data[at + 4] << 16) + (data[at + 5] << 8) + data[at + 6];
      this.onTag(type, timestamp, data.subarray(at + 11, at + 11 + size));
      at += 11 + size + 4;
    }
    this.pending = data.slice(at);
    return null;
  };

  // ----- The player -----

  function Player(video, status, src, live) {
    this.video = video;
    this.status = status;
    this.src = src;
    this.live = live;
    this.tracks = [];        // fixed once the configurations are known
    this.videoConfig = null;
    this.audioConfig = null;
    this.held = [];          // tags read before the tracks were fixed
    this.tagsSeen = 0;
    this.baseTime = null;    // FLV time (ms) of the first frame played: media time 0
    this.newest = null;      // the latest media time (ms) filed
    this.sequence = 1;
    this.queue = [];         // segments waiting for the source buffer
    this.sourceBuffer = null;
    this.ended = false;
    this.failed = false;
    this.audioNote = "";
  }

  Player.prototype.show = function (text) { if (this.status) this.status.textContent = text; };

  Player.prototype.fail = function (text) {
    if (this.failed) return;
    this.failed = true;
    this.show(text);
    if (this.reader) this.reader.cancel().catch(function () {});
  };

  Player.prototype.start = function () {
    var self = this;
    if (!window.MediaSource) {
      this.show("This browser cannot play the stream (no Media Source Extensions).");
      return;
    }
    this.mediaSource = new MediaSource();
    this.video.src = URL.createObjectURL(this.mediaSource);
    this.mediaSource.addEventListener("sourceopen", function () { self.read(); });
    this.video.addEventListener("waiting", function () { self.skipGap(); });
    this.video.addEventListener("timeupdate", function () { self.keepUp(); });
    this.show("Connecting...");
  };

  Player.prototype.read = function () {
    var self = this;
    this.flv = new FLVReader(function (type, timestamp, body) { self.onTag(type, timestamp, body); });
    fetch(this.src, {credentials: "same-origin", cache: "no-store"}).then(function (response) {
      if (!response.ok) { self.fail("The stream is not available (HTTP " + response.status + ")."); return; }
      if (!response.body) { self.fail("This browser cannot read the stream."); return; }
      self.reader = response.body.getReader();
      self.show("Waiting for the stream...");
      var step = function () {
        if (self.failed) return;
        self.reader.read().then(function (result) {
          if (result.done) { self.finish(); return; }
          var error = self.flv.push(result.value);
          if (error) { self.fail("The stream cannot be played: " + error + "."); return; }
          self.flush(false);
          self.whenRoom(step);
        }, function () { self.fail("The connection to the stream was lost."); });
      };
      step();
    }, function () { self.fail("The stream could not be opened."); });
  };

  // Calls `next` now, or, for a stored file, once playback is less than kReadAhead seconds behind
  // what is buffered (so a long recording is not loaded whole).
  Player.prototype.whenRoom = function (next) {
    var self = this;
    var ahead = function () {
      var b = self.video.buffered;
      return b.length ? b.end(b.length - 1) - self.video.currentTime : 0;
    };
    if (this.live || ahead() < kReadAhead) { next(); return; }
    setTimeout(function () { self.whenRoom(next); }, 250);
  };

  Player.prototype.onTag = function (type, timestamp, body) {
    if (type === 9 && body.length >= 5 && (body[0] & 0x0f) === 7 && body[1] === 0) {
      if (body.length < 5 + 7) return;
      if (!this.sourceBuffer) this.videoConfig = body.slice(5);
      else this.changeConfig(true, body.slice(5));
      return;
    }
    if (type === 8 && body.length >= 2 && (body[0] >> 4) === 10 && body[1] === 0) {
      if (body.length < 2 + 2) return;
      if (!this.sourceBuffer) this.audioConfig = body.slice(2);
      else this.changeConfig(false, body.slice(2));
      return;
    }
    if (type !== 8 && type !== 9) return;  // script data (onMetaData) and others
    if (!this.sourceBuffer) {
      this.held.push([type, timestamp, body]);
      ++this.tagsSeen;
      var wantVideo = (this.flv.flags & 1) !== 0, wantAudio = (this.flv.flags & 4) !== 0;
      var complete = (!wantVideo || this.videoConfig) && (!wantAudio || this.audioConfig);
      // Audio of another codec: the announced audio will never get an AAC configuration.
      var seenOther = type === 8 && (body[0] >> 4) !== 10;
      if (complete || seenOther || this.tagsSeen >= kConfigTagLimit) this.setUp();
      return;
    }
    this.addFrame(type, timestamp, body);
  };

  // The MIME type of a source buffer holding `tracks`.
  function mimeType(tracks) {
    var codecs = [];
    for (var i = 0; i < tracks.length; ++i) {
      var c = tracks[i].config;
      codecs.push(tracks[i].video ? "avc1." + hex2(c[1]) + hex2(c[2]) + hex2(c[3]) : "mp4a.40." + (c[0] >> 3));
    }
    return "video/mp4; codecs=\"" + codecs.join(",") + "\"";
  }

  // Fixes the tracks from the configurations read so far and opens the source buffer.
  Player.prototype.setUp = function () {
    var tracks = [];
    if (this.videoConfig) {
      var size = spsSize(this.videoConfig) || {width: 320, height: 240};
      tracks.push({id: 1, video: true, timescale: 1000, config: this.videoConfig, width: size.width,
                   height: size.height, ready: [], last: null});
    }
    if (this.audioConfig) {
      var a = this.audioConfig, index = ((a[0] & 7) << 1) | (a[1] >> 7);
      tracks.push({id: tracks.length + 1, video: false, timescale: kAacRates[index] || 44100, config: a,
                   channels: ((a[1] >> 3) & 0x0f) || 2, ready: [], last: null, next: null});
    } else if (this.flv.flags & 4) {
      this.audioNote = " (audio of this stream cannot be played here)";
    }
    if (!tracks.length) { this.fail("The stream has no H.264 video or AAC audio to play."); return; }
    var type = mimeType(tracks);
    if (!MediaSource.isTypeSupported(type)) { this.fail("This browser cannot play " + type + "."); return; }
    try {
      this.sourceBuffer = this.mediaSource.addSourceBuffer(type);
    } catch (e) {
      this.fail("This browser cannot play " + type + ".");
      return;
    }
    var self = this;
    this.sourceBuffer.addEventListener("updateend", function () { self.pump(); });
    this.sourceBuffer.addEventListener("error", function () { self.fail("The browser could not decode the stream."); });
    this.tracks = tracks;
    this.queue.push(initSegment(tracks));
    var held = this.held;
    this.held = [];
    for (var i = 0; i < held.length; ++i) this.addFrame(held[i][0], held[i][1], held[i][2]);
    this.pump();
  };

  function sameBytes(a, b) {
    if (a.length !== b.length) return false;
    for (var i = 0; i < a.length; ++i) if (a[i] !== b[i]) return false;
    return true;
  }

  // A decoder configuration that differs from its track's (a camera that changed its picture size):
  // what was filed goes out with the old one, then a new initialisation segment with the new one.
  Player.prototype.changeConfig = function (video, config) {
    var track = this.trackOf(video);
    if (!track || sameBytes(track.config, config)) return;
    this.flush(true);
    track.config = config;
    if (video) {
      var size = spsSize(config);
      if (size) { track.width = size.width; track.height = size.height; }
    } else {
      var index = ((config[0] & 7) << 1) | (config[1] >> 7), channels = (config[1] >> 3) & 0x0f;
      if (kAacRates[index] !== track.timescale) { this.fail("The stream changed its audio sample rate."); return; }
      track.channels = channels || 2;
    }
    // The decoders are set up again for the new configuration before its initialisation segment.
    this.queue.push({type: mimeType(this.tracks)});
    this.queue.push(initSegment(this.tracks));
    this.pump();
  };

  Player.prototype.trackOf = function (video) {
    for (var i = 0; i < this.tracks.length; ++i) if (this.tracks[i].video === video) return this.tracks[i];
    return null;
  };

  // The media time (ms) of an FLV time stamp: from the first frame played on, kept continuous when
  // the stream's clock jumps (back by more than 1 s or ahead by more than 10 s: a device that
  // started again) by moving the base so the frame follows the newest one.
  Player.prototype.mediaTime = function (timestamp) {
    var t = timestamp - this.baseTime;
    if (this.newest !== null && (t < this.newest - 1000 || t > this.newest + 10000)) {
      this.baseTime = timestamp - this.newest - 40;
      t = this.newest + 40;
    }
    if (this.newest === null || t > this.newest) this.newest = t;
    return t;
  };

  // Files one media tag as a sample of its track. Video starts at its first key frame; audio before
  // that is left out so both begin together. A sample waits for the next one to know its duration.
  Player.prototype.addFrame = function (type, timestamp, body) {
    var track, sample;
    if (type === 9) {
      track = this.trackOf(true);
      if (!track || body.length < 5 || (body[0] & 0x0f) !== 7 || body[1] !== 1) return;
      var key = (body[0] >> 4) === 1;
      if (this.baseTime === null) {
        if (!key) return;
        this.baseTime = timestamp;
      }
      var dts = this.mediaTime(timestamp);
      if (dts < 0 || (track.last && dts < track.last.dts)) return;  // out of order: left out
      var cts = ((body[2] << 16) | (body[3] << 8) | body[4]);
      if (cts & 0x800000) cts -= 0x1000000;
      sample = {dts: dts, cts: cts, key: key, data: body.subarray(5)};
    } else {
      track = this.trackOf(false);
      if (!track || body.length < 3 || (body[0] >> 4) !== 10 || body[1] !== 1) return;
      if (this.baseTime === null) {
        if (this.trackOf(true)) return;
        this.baseTime = timestamp;
      }
      var ms = this.mediaTime(timestamp);
      if (ms < 0) return;
      // Audio time counts samples (1024 per AAC frame) from the first frame, so that rounded
      // millisecond times do not leave gaps; it follows the tag time again when the two part by more
      // than 100 ms (a frame lost on the way).
      var at = Math.round(ms * track.timescale / 1000);
      if (track.next === null || Math.abs(at - track.next) > track.timescale / 10) track.next = at;
      sample = {dts: track.next, cts: 0, key: true, data: body.subarray(2), duration: 1024};
      track.next += 1024;
      track.ready.push(sample);
      return;
    }
    if (track.last) {
      var duration = sample.dts - track.last.dts;
      track.last.duration = duration > 0 && duration < 10000 ? duration : 40;
      track.ready.push(track.last);
    }
    track.last = sample;
  };

  // Moves the filed samples into one fragment; at the end of the stream the last video sample too.
  Player.prototype.flush = function (atEnd) {
    var video = this.trackOf(true);
    if (atEnd && video && video.last) {
      video.last.duration = video.ready.length ? video.ready[video.ready.length - 1].duration : 40;
      video.ready.push(video.last);
      video.last = null;
    }
    if (!this.sourceBuffer) return;
    var segment = fragment(this.sequence, this.tracks);
    if (segment) {
      ++this.sequence;
      this.queue.push(segment);
      this.pump();
    }
  };

  Player.prototype.finish = function () {
    if (!this.sourceBuffer && this.held.length) this.setUp();
    this.flush(true);
    this.ended = true;
    this.pump();
    if (this.live) this.show("The stream has ended.");
  };

  // Appends the next queued segment when the source buffer is idle; trims played media first.
  Player.prototype.pump = function () {
    var sb = this.sourceBuffer;
    if (!sb || sb.updating || this.failed || this.mediaSource.readyState !== "open") return;
    var played = this.video.currentTime - kKeepBehind;
    if (sb.buffered.length && played > sb.buffered.start(0) + 5) {
      sb.remove(0, played);
      return;
    }
    if (this.queue.length) {
      try {
        if (this.queue[0].type) {
          if (sb.changeType) sb.changeType(this.queue[0].type);
          this.queue.shift();
          this.pump();
          return;
        }
        sb.appendBuffer(this.queue[0]);
        this.queue.shift();
      } catch (e) {
        if (e.name !== "QuotaExceededError") {
          this.fail("The browser refused the stream: " + e.name + ".");
          return;
        }
        // The buffer is full: let go of what has been played and try again shortly.
        var self = this;
        if (this.video.currentTime - 1 > sb.buffered.start(0)) sb.remove(0, this.video.currentTime - 1);
        setTimeout(function () { self.pump(); }, 1000);
      }
      return;
    }
    this.startPlaying();
    if (this.ended) this.mediaSource.endOfStream();
  };

  Player.prototype.startPlaying = function () {
    var b = this.video.buffered;
    if (!b.length || this.playing) return;
    this.playing = true;
    if (this.video.currentTime < b.start(0)) this.video.currentTime = b.start(0);
    var self = this;
    this.video.muted = true;  // a muted video may start without a click; the controls unmute it
    var played = this.video.play();
    if (played && played.catch) played.catch(function () { self.show("Press play to start." + self.audioNote); });
    this.show((this.live ? "Live" : "Playing") + this.audioNote);
  };

  // A stall with media buffered further on (a frame missing on the way): go on from there.
  Player.prototype.skipGap = function () {
    var b = this.video.buffered, now = this.video.currentTime, i;
    for (i = 0; i < b.length; ++i) if (b.start(i) <= now && now < b.end(i) - 0.1) return;  // not at a gap
    for (i = 0; i < b.length; ++i) {
      if (b.start(i) > now && b.start(i) - now < 5) { this.video.currentTime = b.start(i); return; }
    }
  };

  // A live player that fell behind (a tab in the background, a slow machine) jumps to the newest frames.
  Player.prototype.keepUp = function () {
    if (!this.live || this.video.paused) return;
    var b = this.video.buffered;
    if (b.length && b.end(b.length - 1) - this.video.currentTime > kLiveLatency)
      this.video.currentTime = b.end(b.length - 1) - 0.5;
  };

  return {
    // Puts a video element with the id `videoId` in place of the element `replaceId` (which stays
    // inside it as the content a browser without video shows) and plays the FLV at `src` in it,
    // writing the player's state into the element `statusId`. `live` true: an endless stream played
    // close to its newest frame; false: a stored file read only as fast as it is played. Returns the
    // player, or null when there is no element `replaceId`.
    play: function (replaceId, videoId, statusId, src, live) {
      var target = document.getElementById(replaceId);
      if (!target || !target.parentNode) return null;
      var video = document.createElement("video");
      video.id = videoId;
      video.style.width = "100%";
      video.style.height = "100%";
      video.style.background = "#000000";
      video.controls = true;
      video.muted = true;
      video.autoplay = true;
      video.playsInline = true;
      target.parentNode.replaceChild(video, target);
      video.appendChild(target);
      var player = new Player(video, document.getElementById(statusId), src, live);
      player.start();
      return player;
    }
  };
})();
)QVXJS";
// The length excludes the terminating zero that the compiler adds to the literal: "abc" would have
// a sizeof of 4 and a length of 3. It has to be computed in this file, where the initialiser gives
// the array its bound; a declaration with empty brackets elsewhere is an incomplete type to which
// sizeof cannot be applied. kFLVPlayerScript must also stay an array, since for a pointer the same
// expression would compile and give the pointer's size less one. The value is a compile-time
// constant, so static initialisers in other files can already rely on it, and it follows changes
// to the script by itself.
extern const size_t kFLVPlayerScriptSize = sizeof(kFLVPlayerScript) - 1;
