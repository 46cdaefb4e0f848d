/*
 * Defines plain records that the JSON layer reaches through their Fields() tables, which pair each
 * key text with a pointer to the member it fills. Config nests the section records, so following
 * its table leads down to the single settings, for example TSDB, then Influx, then Addr. Adding a
 * setting takes two edits, the member and its Fields() entry; a member without an entry is unknown
 * to the table. Optional members keep "not given" apart from zero, false or an empty list, while
 * plain numbers and flags start at 0 or false.
 */
#pragma once

// The service library's shared configuration records. Field names are the configuration
// keys (matched without regard to letter case); none carries a default or a stored secret.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "service/util/json/record.h"

namespace vantrel::config {

// A list of texts; absent (printed as null) when the configuration did not give it.
using List = std::optional<std::vector<std::string>>;

// The kind of the log hook: a text with its two tests. Written and read as a plain JSON
// string, so the configuration file holds it as text.
struct LogHook : std::string {
  using std::string::string;
  // Inheriting the base constructors does not bring in the default one, and the constructor below
  // suppresses the implicit one, so it is declared here. Log relies on it to be
  // default-constructible.
  LogHook() = default;
  // Not explicit, so a std::string converts to a LogHook without a cast; the argument is taken by
  // value and moved into the base.
  LogHook(std::string s) : std::string(std::move(s)) {}
  // The comparison is exact: "Gorm" or an empty text fails both tests, even though configuration
  // keys ignore letter case.
  bool IsGorm() const { return *this == "gorm"; }
  bool IsMongo() const { return *this == "mongo"; }
};

struct HTTP {
  std::string Host;
  // The record checks no range: 70000 fits in this type, so code that narrows the port to 16 bits
  // has to check it first.
  int64_t Port = 0;
  std::string CertFile;
  std::string KeyFile;
  int64_t ShutdownTimeout = 0;
  int64_t MaxContentLength = 0;
  int64_t MaxLoggerLength = 0;
  // Static and constexpr, so the table can be used without an instance. The entries have different
  // types, one per member type, which is why they form a tuple and not an array. Within one record
  // the keys must differ by more than letter case, since matching ignores it. The same holds for
  // the other records below.
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Host", &HTTP::Host), json::Field("Port", &HTTP::Port),
                           json::Field("CertFile", &HTTP::CertFile), json::Field("KeyFile", &HTTP::KeyFile),
                           json::Field("ShutdownTimeout", &HTTP::ShutdownTimeout),
                           json::Field("MaxContentLength", &HTTP::MaxContentLength),
                           json::Field("MaxLoggerLength", &HTTP::MaxLoggerLength));
  }
};

struct Log {
  int64_t Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  bool EnableHook = false;
  // Absent and empty are different states: an absent list has no vector to read, so test it before
  // dereferencing. The other List members need the same test.
  List HookLevels;
  // Held apart from EnableHook: a kind can be named while the hook is switched off, and the record
  // does not check that the two agree.
  LogHook Hook;
  int64_t HookMaxThread = 0;
  int64_t HookMaxBuffer = 0;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Level", &Log::Level), json::Field("Format", &Log::Format),
                           json::Field("Output", &Log::Output), json::Field("OutputFile", &Log::OutputFile),
                           json::Field("EnableHook", &Log::EnableHook), json::Field("HookLevels", &Log::HookLevels),
                           json::Field("Hook", &Log::Hook), json::Field("HookMaxThread", &Log::HookMaxThread),
                           json::Field("HookMaxBuffer", &Log::HookMaxBuffer));
  }
};

struct Root {
  std::string UserName;
  // A single entry still makes a tuple, so code that walks Fields() needs no special case for this
  // record.
  static constexpr auto Fields() { return std::make_tuple(json::Field("UserName", &Root::UserName)); }
};

struct JWTAuth {
  bool Enable = false;
  std::string SigningMethod;
  std::string SigningKey;
  int64_t Expired = 0;
  std::string Store;
  std::string FilePath;
  // The Redis record carries no database number, so JWTAuth, Captcha and RateLimiter each hold
  // their own. Left unset, all three are 0 and so name the same database.
  int64_t RedisDB = 0;
  std::string RedisPrefix;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Enable", &JWTAuth::Enable), json::Field("SigningMethod", &JWTAuth::SigningMethod),
                           json::Field("SigningKey", &JWTAuth::SigningKey), json::Field("Expired", &JWTAuth::Expired),
                           json::Field("Store", &JWTAuth::Store), json::Field("FilePath", &JWTAuth::FilePath),
                           json::Field("RedisDB", &JWTAuth::RedisDB), json::Field("RedisPrefix", &JWTAuth::RedisPrefix));
  }
};

struct Captcha {
  std::string Store;
  int64_t Length = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t RedisDB = 0;
  // Independent of the member with the same name in JWTAuth: setting one leaves the other as it
  // was.
  std::string RedisPrefix;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Store", &Captcha::Store), json::Field("Length", &Captcha::Length),
                           json::Field("Width", &Captcha::Width), json::Field("Height", &Captcha::Height),
                           json::Field("RedisDB", &Captcha::RedisDB), json::Field("RedisPrefix", &Captcha::RedisPrefix));
  }
};

struct RateLimiter {
  bool Enable = false;
  int64_t Count = 0;
  int64_t RedisDB = 0;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Enable", &RateLimiter::Enable), json::Field("Count", &RateLimiter::Count),
                           json::Field("RedisDB", &RateLimiter::RedisDB));
  }
};

// The three lists can each be absent, empty or filled. AllowCredentials and AllowOrigins need to
// be chosen together, because browsers refuse a wildcard origin in the answer to a request that
// carries credentials.
struct CORS {
  bool Enable = false;
  List AllowOrigins;
  List AllowMethods;
  List AllowHeaders;
  bool AllowCredentials = false;
  int64_t MaxAge = 0;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Enable", &CORS::Enable), json::Field("AllowOrigins", &CORS::AllowOrigins),
                           json::Field("AllowMethods", &CORS::AllowMethods), json::Field("AllowHeaders", &CORS::AllowHeaders),
                           json::Field("AllowCredentials", &CORS::AllowCredentials), json::Field("MaxAge", &CORS::MaxAge));
  }
};

struct GZIP {
  bool Enable = false;
  // This spelling is also the key text, so renaming the key would stop configuration files that
  // use it from filling the list.
  List ExcludedExtentions;
  List ExcludedPaths;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Enable", &GZIP::Enable), json::Field("ExcludedExtentions", &GZIP::ExcludedExtentions),
                           json::Field("ExcludedPaths", &GZIP::ExcludedPaths));
  }
};

struct Redis {
  std::string Type;
  // A list, so one record can name several addresses; the other connection records here hold a
  // single address or host.
  List Addrs;
  std::string Password;
  int64_t PoolSize = 0;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Type", &Redis::Type), json::Field("Addrs", &Redis::Addrs),
                           json::Field("Password", &Redis::Password), json::Field("PoolSize", &Redis::PoolSize));
  }
};

struct Mongo {
  std::string Addr;
  std::string DBName;
  uint64_t PoolSize = 0;
  // Sixteen unsigned bits hold 0 to 65535, so an interval given in a finer unit can outgrow the
  // field. The same limit applies to MaxConnIdleTime.
  uint16_t HeartbeatInterval = 0;
  uint16_t MaxConnIdleTime = 0;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Addr", &Mongo::Addr), json::Field("DBName", &Mongo::DBName),
                           json::Field("PoolSize", &Mongo::PoolSize), json::Field("HeartbeatInterval", &Mongo::HeartbeatInterval),
                           json::Field("MaxConnIdleTime", &Mongo::MaxConnIdleTime));
  }
};

struct Influx {
  std::string Protocol;
  std::string Addr;
  std::string Username;
  std::string Password;
  // Optional, unlike the plain Timeout of TSDB: a reader can tell "not given" from an explicit 0
  // and must test for a value first.
  std::optional<int64_t> Timeout;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Protocol", &Influx::Protocol), json::Field("Addr", &Influx::Addr),
                           json::Field("Username", &Influx::Username), json::Field("Password", &Influx::Password),
                           json::Field("Timeout", &Influx::Timeout));
  }
};

// The connection texts are plain strings, where a missing value and an empty one look the same;
// the four tuning values are optional and keep that difference.
struct Influx2 {
  std::string Addr;
  std::string Token;
  std::string Org;
  std::string Bucket;
  std::string Username;
  std::string Password;
  std::optional<uint64_t> Timeout;
  // Three states: absent, false and true. Testing the optional itself in a condition asks only
  // whether a value was given, so an explicit false would pass; read the contained value as well.
  std::optional<bool> UseGZip;
  std::optional<uint64_t> LogLevel;
  std::optional<uint64_t> MaxRetries;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Addr", &Influx2::Addr), json::Field("Token", &Influx2::Token),
                           json::Field("Org", &Influx2::Org), json::Field("Bucket", &Influx2::Bucket),
                           json::Field("Username", &Influx2::Username), json::Field("Password", &Influx2::Password),
                           json::Field("Timeout", &Influx2::Timeout), json::Field("UseGZip", &Influx2::UseGZip),
                           json::Field("LogLevel", &Influx2::LogLevel), json::Field("MaxRetries", &Influx2::MaxRetries));
  }
};

struct Taos {
  std::string Addr;
  int64_t MaxConn = 0;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Addr", &Taos::Addr), json::Field("MaxConn", &Taos::MaxConn));
  }
};

// Holds the settings of all three stores side by side, whatever DBType says. The record does not
// tie DBType to the section it names, so choosing the matching one is left to the reader of the
// record.
struct TSDB {
  std::string DBType;
  std::string DBName;
  int64_t Timeout = 0;
  // The member has the same name as its type, so the type is qualified with config::. An
  // unqualified name would change its meaning inside the class once the member is declared, which
  // C++ does not allow.
  config::Influx Influx;
  config::Influx2 Influx2;
  config::Taos Taos;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("DBType", &TSDB::DBType), json::Field("DBName", &TSDB::DBName),
                           json::Field("Timeout", &TSDB::Timeout), json::Field("Influx", &TSDB::Influx),
                           json::Field("Influx2", &TSDB::Influx2), json::Field("Taos", &TSDB::Taos));
  }
};

// Carries the settings that do not depend on one database; host, user and path details are in
// MySQL, Postgres and Sqlite3, which Config holds next to this record.
struct Gorm {
  bool Debug = false;
  std::string DBType;
  int64_t MaxLifetime = 0;
  int64_t MaxOpenConns = 0;
  int64_t MaxIdleConns = 0;
  std::string TablePrefix;
  bool EnableAutoMigrate = false;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Debug", &Gorm::Debug), json::Field("DBType", &Gorm::DBType),
                           json::Field("MaxLifetime", &Gorm::MaxLifetime), json::Field("MaxOpenConns", &Gorm::MaxOpenConns),
                           json::Field("MaxIdleConns", &Gorm::MaxIdleConns), json::Field("TablePrefix", &Gorm::TablePrefix),
                           json::Field("EnableAutoMigrate", &Gorm::EnableAutoMigrate));
  }
};

struct MySQL {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string Parameters;
  // Returned by value, so a text already taken does not follow later changes to the record; call
  // it again after an edit.
  std::string DSN() const;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Host", &MySQL::Host), json::Field("Port", &MySQL::Port),
                           json::Field("User", &MySQL::User), json::Field("Password", &MySQL::Password),
                           json::Field("DBName", &MySQL::DBName), json::Field("Parameters", &MySQL::Parameters));
  }
};

struct Postgres {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string SSLMode;
  // Shares its name and signature with the DSN() of MySQL and Sqlite3, so a template can treat the
  // three alike; there is no common base class.
  std::string DSN() const;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Host", &Postgres::Host), json::Field("Port", &Postgres::Port),
                           json::Field("User", &Postgres::User), json::Field("Password", &Postgres::Password),
                           json::Field("DBName", &Postgres::DBName), json::Field("SSLMode", &Postgres::SSLMode));
  }
};

struct Sqlite3 {
  std::string Path;
  // The path is the whole DSN, with nothing added or checked; an empty Path gives an empty text.
  std::string DSN() const { return Path; }
  static constexpr auto Fields() { return std::make_tuple(json::Field("Path", &Sqlite3::Path)); }
};

// Holds only the kind and the topic prefix. Connection details are in the MQTT and RabbitMQ
// records, and both exist in Config whatever MQType says.
struct MQ {
  std::string MQType;
  std::string TopicPrefix;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("MQType", &MQ::MQType), json::Field("TopicPrefix", &MQ::TopicPrefix));
  }
};

struct MQTT {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  // Spelled DNS() here and in RabbitMQ but DSN() in the database records, so generic code cannot
  // call both groups by one name.
  std::string DNS() const;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Host", &MQTT::Host), json::Field("Port", &MQTT::Port),
                           json::Field("Username", &MQTT::Username), json::Field("Password", &MQTT::Password));
  }
};

struct RabbitMQ {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;
  std::string DNS() const;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Host", &RabbitMQ::Host), json::Field("Port", &RabbitMQ::Port),
                           json::Field("Username", &RabbitMQ::Username), json::Field("Password", &RabbitMQ::Password),
                           json::Field("VHost", &RabbitMQ::VHost), json::Field("Exchange", &RabbitMQ::Exchange),
                           json::Field("Queue", &RabbitMQ::Queue));
  }
};

// Host and Port are separate and no scheme is stored, so a caller that needs a URL has to supply
// the scheme itself.
struct ApiGateway {
  std::string Host;
  int64_t Port = 0;
  std::string AppKey;
  std::string AppSecret;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Host", &ApiGateway::Host), json::Field("Port", &ApiGateway::Port),
                           json::Field("AppKey", &ApiGateway::AppKey), json::Field("AppSecret", &ApiGateway::AppSecret));
  }
};

struct Zeebe {
  std::string GatewayAddress;
  // The flag asks for plaintext, the reverse sense of UseSSl in Minio: false here means not
  // plaintext, while false there means no SSL. Copying a value from one to the other would invert
  // it.
  bool UsePlaintextConnection = false;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("GatewayAddress", &Zeebe::GatewayAddress),
                           json::Field("UsePlaintextConnection", &Zeebe::UsePlaintextConnection));
  }
};

struct Minio {
  std::string Endpoint;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  // Since keys match without regard to letter case, "UseSSL" in a configuration file fills this
  // member too.
  bool UseSSl = false;
  int64_t ExpireIn = 0;
  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Endpoint", &Minio::Endpoint), json::Field("AccessKeyID", &Minio::AccessKeyID),
                           json::Field("SecretAccessKey", &Minio::SecretAccessKey), json::Field("UseSSl", &Minio::UseSSl),
                           json::Field("ExpireIn", &Minio::ExpireIn));
  }
};

// The full record of the platform's services.
struct Config {
  std::string RunMode;
  bool Swagger = false;
  bool PrintConfig = false;
  // From here on each section member hides the type of the same name within Config, hence the
  // config:: prefix on the types. The sections are held by value, so copying a Config copies all
  // its settings.
  config::HTTP HTTP;
  config::Log Log;
  config::Root Root;
  config::JWTAuth JWTAuth;
  config::Captcha Captcha;
  config::RateLimiter RateLimiter;
  config::CORS CORS;
  config::GZIP GZIP;
  config::Redis Redis;
  config::Mongo Mongo;
  config::TSDB TSDB;
  config::Gorm Gorm;
  config::MySQL MySQL;
  config::Postgres Postgres;
  config::Sqlite3 Sqlite3;
  config::MQ MQ;
  config::MQTT MQTT;
  config::RabbitMQ RabbitMQ;
  config::ApiGateway ApiGateway;
  config::Zeebe Zeebe;
  config::Minio Minio;

  // An exact match: "Debug", "debug " and an unset RunMode all count as not debug.
  bool IsDebugMode() const { return RunMode == "debug"; }

  // Section entries point to whole records that have Fields() of their own. Keys need to be
  // distinct only within one record, which is why Host or Addr can appear in several sections
  // without clashing.
  static constexpr auto Fields() {
    return std::make_tuple(
        json::Field("RunMode", &Config::RunMode), json::Field("Swagger", &Config::Swagger),
        json::Field("PrintConfig", &Config::PrintConfig), json::Field("HTTP", &Config::HTTP),
        json::Field("Log", &Config::Log), json::Field("Root", &Config::Root), json::Field("JWTAuth", &Config::JWTAuth),
        json::Field("Captcha", &Config::Captcha), json::Field("RateLimiter", &Config::RateLimiter),
        json::Field("CORS", &Config::CORS), json::Field("GZIP", &Config::GZIP), json::Field("Redis", &Config::Redis),
        json::Field("Mongo", &Config::Mongo), json::Field("TSDB", &Config::TSDB), json::Field("Gorm", &Config::Gorm),
        json::Field("MySQL", &Config::MySQL), json::Field("Postgres", &Config::Postgres),
        json::Field("Sqlite3", &Config::Sqlite3), json::Field("MQ", &Config::MQ), json::Field("MQTT", &Config::MQTT),
        json::Field("RabbitMQ", &Config::RabbitMQ), json::Field("ApiGateway", &Config::ApiGateway),
        json::Field("Zeebe", &Config::Zeebe), json::Field("Minio", &Config::Minio));
  }
};

// The library's process-wide instance of the full record: created empty, never filled here.
Config& Global();

}  // namespace vantrel::config
