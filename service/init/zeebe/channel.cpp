#include "service/init/zeebe/channel.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/errors/errors.h"

namespace zeebe {

namespace {

errors::Result<std::string> ReadCaFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return {{}, errors::Prefix(fmt::format("expected to find CA certificate but no such file at '{}'", path),
                                errors::New("file not found"))};
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  if (!in && !in.eof()) return {{}, errors::New(fmt::format("cannot read CA certificate '{}'", path))};
  std::string pem = out.str();
  if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    return {{}, errors::New(fmt::format("CA certificate '{}' holds no PEM certificate", path))};
  }
  return {std::move(pem), {}};
}

}  // namespace

errors::Result<std::shared_ptr<grpc::Channel>> MakeChannel(const ClientSettings& settings) {
  grpc::ChannelArguments args;
  args.SetUserAgentPrefix("vantrel");
  args.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
  args.SetInt(GRPC_ARG_MAX_METADATA_SIZE, 16 * 1024);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(settings.keepAlive.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 20000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);

  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (settings.plaintext) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions opts;
    const std::string& roots =
        settings.caCertificatePath.empty() ? settings.systemRootsPath : settings.caCertificatePath;
    if (!roots.empty()) {
      auto pem = ReadCaFile(roots);
      if (pem.err) return {nullptr, pem.err};
      opts.pem_root_certs = std::move(pem.value);
    }
    creds = grpc::SslCredentials(opts);
  }
  if (!creds) return {nullptr, errors::New("cannot build the gateway connection's credentials")};
  return {grpc::CreateCustomChannel(settings.address, creds, args), {}};
}

}  // namespace zeebe
