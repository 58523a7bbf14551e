// A static export: every route is prerendered into dist/ with its ".txt" route data, which
// the shell embeds and serves from memory. No server features, no image optimiser.
/** @type {import('next').NextConfig} */
const nextConfig = {
  output: "export",
  distDir: process.env.ZELVO_WEB_OUT ?? "dist",
  images: { unoptimized: true },
  reactStrictMode: true,
  poweredByHeader: false,
  // The same sources export the same files, so the embedded table changes only with them.
  generateBuildId: async () => "zelvo",
  // The build must not reach out: no telemetry, no lint step that fetches configs.
  eslint: { ignoreDuringBuilds: true },
};

export default nextConfig;
