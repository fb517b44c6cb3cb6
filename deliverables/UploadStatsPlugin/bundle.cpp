// UploadStatsPlugin: plain functions that fill the metrics library's transfer
// records. Its code is diagnostics/uploadstats; its calls into the record
// classes and the runtime bind to the host's when the host loads it.
