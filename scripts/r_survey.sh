# Sourced by scripts/test.sh: installs R with the survey package from Debian when it is
# missing (the cross-check of quelm.rake against survey's rake() needs them); where there is
# no apt-get, that test is skipped.
if ! command -v Rscript >/dev/null 2>&1 || ! Rscript -e 'library(survey)' >/dev/null 2>&1; then
  if command -v apt-get >/dev/null 2>&1; then
    sudo_cmd=""
    if [ "$(id -u)" != "0" ] && command -v sudo >/dev/null 2>&1; then sudo_cmd="sudo"; fi
    echo "=== installing R and its survey package (Debian)"
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends r-base-core r-cran-survey >/dev/null
  else
    echo "apt-get not found: the R cross-check of quelm.rake will be skipped" >&2
  fi
fi
