// The first-run guide.
export default function Page() {
  return <div className="p-6" data-page="guide" />;
}
