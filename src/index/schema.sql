-- The call index's schema, version 1. Shared contract between callhaven --index
-- (the writer), callhaven-find and callhaven-web (readers). Times are UTC
-- microseconds since the epoch. Change only together, and bump schema_version.
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT);
-- rows: ('schema_version','1'), ('spool_dir', absolute path of the spool directory), ('program','callhaven')
CREATE TABLE IF NOT EXISTS calls(
  id INTEGER PRIMARY KEY,
  file TEXT NOT NULL,            -- relative to the spool dir: YYYYMMDD/HH/<name>.pcap
  part INTEGER NOT NULL DEFAULT 1, -- 2, 3, ... when a call continued in a fresh file
  call_id TEXT NOT NULL,
  from_number TEXT, to_number TEXT,   -- as in the file name
  from_name TEXT, to_name TEXT,       -- display names, may be NULL
  first_time INTEGER NOT NULL, last_time INTEGER NOT NULL,
  duration REAL NOT NULL,             -- seconds, last_time - first_time
  final_status INTEGER,               -- final response code to the INVITE, NULL if none
  end_reason TEXT NOT NULL,           -- bye | cancel | rejected | unanswered | idle | stop | end
  sip_messages INTEGER NOT NULL, media_packets INTEGER NOT NULL, media_bytes INTEGER NOT NULL,
  t38 INTEGER NOT NULL DEFAULT 0,
  worst_mos REAL,                     -- lowest stream MOS, NULL without streams
  max_loss REAL,                      -- highest stream loss in percent, NULL without streams
  one_way INTEGER NOT NULL DEFAULT 0, -- media in one direction only
  removed INTEGER NOT NULL DEFAULT 0, removed_time INTEGER
);
CREATE INDEX IF NOT EXISTS calls_first_time ON calls(first_time);
CREATE INDEX IF NOT EXISTS calls_from_number ON calls(from_number);
CREATE INDEX IF NOT EXISTS calls_to_number ON calls(to_number);
CREATE INDEX IF NOT EXISTS calls_worst_mos ON calls(worst_mos);
CREATE INDEX IF NOT EXISTS calls_file ON calls(file);
CREATE TABLE IF NOT EXISTS streams(
  id INTEGER PRIMARY KEY,
  call INTEGER NOT NULL REFERENCES calls(id),
  src TEXT NOT NULL, src_port INTEGER NOT NULL,   -- address text (IPv4 dotted, IPv6 RFC 5952)
  dst TEXT NOT NULL, dst_port INTEGER NOT NULL,
  ssrc INTEGER NOT NULL,
  payload_type INTEGER, codec TEXT, clock_rate INTEGER,
  packets INTEGER NOT NULL, lost INTEGER NOT NULL, out_of_order INTEGER NOT NULL,
  max_jitter_ms REAL, mean_jitter_ms REAL, max_gap_ms REAL,
  first_time INTEGER, last_time INTEGER,
  events INTEGER NOT NULL DEFAULT 0,   -- RFC 2833 event packets seen
  mos REAL
);
CREATE INDEX IF NOT EXISTS streams_call ON streams(call);
