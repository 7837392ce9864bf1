// The scavenger's coarse clock of host write activity. This is its least form, for the start-up
// sequence, which keeps a pointer to it; the ticks and the write-path status come with the
// scavenger. One instance (GetInstance).
#pragma once

class ScavengerTicker {
  public:
    static ScavengerTicker* GetInstance();

    ScavengerTicker(ScavengerTicker const&) = delete;
    ScavengerTicker& operator=(ScavengerTicker const&) = delete;

  private:
    ScavengerTicker() = default;
};
