# Sourced by the benchmark scripts: starts the development signing service
# on a free loopback port with a fresh PKI in WORK/pki and writes the
# signer's configuration for it to WORK/sign.yaml. The service's pid goes
# into the pids array; stop_started stops everything in it (call it from
# the script's clean-up).
#
#   start_dev_service SERVICE_BIN WORK
pids=()

stop_started() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

start_dev_service() {
  local service_bin=$1 work=$2
  rm -rf "$work/pki" "$work/port"
  "$service_bin" pki -out "$work/pki" -listen 127.0.0.1:0 >/dev/null
  "$service_bin" serve -config "$work/pki/service.yaml" -listen 127.0.0.1:0 \
    -port-file "$work/port" 2>"$work/service.log" &
  pids+=($!)
  for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  # pki wrote sign.yaml for port 0; the service took another.
  sed "s|^host: .*|host: \"http://127.0.0.1:$(cat "$work/port")\"|" "$work/pki/sign.yaml" \
    >"$work/sign.yaml"
}
